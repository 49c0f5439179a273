// The `search` tool's walk and line search against ripgrep on one thread.
//
//   bench_search_vs_rg ROOT [RUNS]
//
// For each pattern: both tools search all of ROOT (the tool with its limits
// lifted, so that both do the whole job), the sets of files with matching
// lines are compared, and the best wall-clock time of RUNS runs (after one
// warm-up run) is printed with the ratio. ripgrep's output goes through a
// pipe that is read to the end: with its output on /dev/null ripgrep would
// stop at the first match of each file. bench/search_vs_rg.sh prepares a
// tree and runs this.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/tools/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The same regex text goes to both engines, so a new pattern has to mean the same in both
// syntaxes, or the file sets will differ.
struct Pattern {
  std::string regex;
  bool case_insensitive;
};

// The path of a "path:line:..." or "path:line: ..." output line.
std::string path_of(const std::string& line) {
  // Tries one colon after another and stops at the first that is followed by digits and a second
  // colon. In "a:b.c:12:int x" the first colon is followed by "b" and is passed over; the next is
  // followed by "12:", so the path is "a:b.c".
  for (std::size_t colon = line.find(':'); colon != std::string::npos;
       colon = line.find(':', colon + 1)) {
    std::size_t i = colon + 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // At least one digit is required, so the "::" of a C++ name does not pass for a line number.
    if (i > colon + 1 && i < line.size() && line[i] == ':') return line.substr(0, colon);
  }
  // A line without a ":digits:" part counts as a path in full, so unexpected output shows up as a
  // difference between the sets instead of vanishing.
  return line;
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing the string, adding an escaped quote and reopening: it's becomes 'it'\''s'.
// The regexes need this for their backslashes and braces.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RunResult {
  double seconds = 0;
  std::set<std::string> files;
  std::size_t lines = 0;
};

RunResult run_tool(const std::string& root, const Pattern& p) {
  quillmar::SearchRequest request;
  request.pattern = p.regex;
  request.root = root;
  request.case_insensitive = p.case_insensitive;
  request.limits.max_results = std::numeric_limits<std::size_t>::max();
  request.limits.max_files = std::numeric_limits<std::size_t>::max();
  // The clock covers the search alone; the answer is split into lines after the time has been
  // taken.
  auto start = Clock::now();
  auto answer = quillmar::run_search(request);
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer) {
    std::fprintf(stderr, "search failed: %s\n", answer.error().display().c_str());
    std::exit(1);
  }
  // This answer is a message, not a match. Without the check it would be counted as one line in a
  // file of that name.
  if (*answer == "(no matches found)") return r;
  std::size_t start_pos = 0;
  while (start_pos <= answer->size()) {
    auto nl = answer->find('\n', start_pos);
    // On a last line without a newline nl is npos; the length is then far too large and substr
    // cuts it at the end of the text.
    std::string line = answer->substr(start_pos, nl - start_pos);
    r.files.insert(path_of(line));
    ++r.lines;
    if (nl == std::string::npos) break;
    start_pos = nl + 1;
  }
  return r;
}

RunResult run_rg(const std::string& root, const std::string& home, const Pattern& p) {
  // Running from inside ROOT makes rg print paths relative to it. The replaced HOME and empty
  // XDG_CONFIG_HOME keep the user's own settings out of the result, and -n, --no-heading and
  // --with-filename give the "path:line:" form that path_of looks for.
  std::string cmd = "cd " + shell_quote(root) + " && HOME=" + shell_quote(home) +
                    " XDG_CONFIG_HOME= rg -j1 --no-config -n --no-heading --with-filename "
                    "--color never " +
                    (p.case_insensitive ? "-i " : "") + "-e " + shell_quote(p.regex) + " .";
  auto start = Clock::now();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) {
    std::perror("popen");
    std::exit(1);
  }
  RunResult r;
  std::string pending;
  char buf[1 << 16];
  std::size_t n;
  std::vector<std::string> lines;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) pending.append(buf, n);
  // The time is read after pclose, so it includes starting the shell and rg, reading the pipe and
  // waiting for the exit.
  int status = ::pclose(pipe);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // rg exits with 1 when nothing matched, which is a valid result here; higher codes, such as the
  // shell's 127 for a missing command, end the benchmark.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "rg failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::size_t s = 0;
  while (s < pending.size()) {
    auto nl = pending.find('\n', s);
    std::string line = pending.substr(s, nl - s);
    std::string path = path_of(line);
    // Searching "." puts "./" before each path; "./src/a.c" is stored as "src/a.c" to compare with
    // the tool's paths.
    if (path.starts_with("./")) path.erase(0, 2);
    r.files.insert(path);
    ++r.lines;
    if (nl == std::string::npos) break;
    s = nl + 1;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char home_template[] = "/tmp/qm-bench-home-XXXXXX";
  const std::string home = ::mkdtemp(home_template) ? home_template : "/nonexistent";

  const Pattern patterns[] = {
      {"pthread_mutex_lock", false},
      {"\\bstruct\\s+\\w+_operations\\b", false},
      {"malloc", true},
      {"[A-Z]{3,}_[0-9]+_MAX\\b", false},
      {"qm_no_such_token_anywhere", false},
  };

  bool all_same = true;
  double worst = 0;
  std::printf("%-36s %10s %10s %7s %7s %7s %7s\n", "pattern", "search s", "rg -j1 s", "ratio",
              "files", "lines", "rg");
  for (const auto& p : patterns) {
    run_tool(root, p);  // warm-up, and the caches of both
    run_rg(root, home, p);
    // The two tools take turns in each round, so a change in machine load tends to hit both. Only
    // the times are kept as minima; tool and rg hold the last round's files and line counts.
    double best_tool = 1e9, best_rg = 1e9;
    RunResult tool, rg;
    for (int i = 0; i < runs; ++i) {
      tool = run_tool(root, p);
      rg = run_rg(root, home, p);
      best_tool = std::min(best_tool, tool.seconds);
      best_rg = std::min(best_rg, rg.seconds);
    }
    const double ratio = best_tool / best_rg;
    worst = std::max(worst, ratio);
    std::string label = (p.case_insensitive ? "(?i) " : "") + p.regex;
    std::printf("%-36s %10.3f %10.3f %6.2fx %7zu %7zu %7zu\n", label.c_str(), best_tool, best_rg,
                ratio, tool.files.size(), tool.lines, rg.lines);
    if (tool.files != rg.files) {
      all_same = false;
      std::vector<std::string> only_tool, only_rg;
      // set_difference needs sorted input, which std::set gives by iterating in order.
      std::set_difference(tool.files.begin(), tool.files.end(), rg.files.begin(), rg.files.end(),
                          std::back_inserter(only_tool));
      std::set_difference(rg.files.begin(), rg.files.end(), tool.files.begin(), tool.files.end(),
                          std::back_inserter(only_rg));
      std::printf("  DIFFERENT FILE SETS: %zu only in search, %zu only in rg\n", only_tool.size(),
                  only_rg.size());
      for (std::size_t i = 0; i < std::min<std::size_t>(5, only_tool.size()); ++i)
        std::printf("    search only: %s\n", only_tool[i].c_str());
      for (std::size_t i = 0; i < std::min<std::size_t>(5, only_rg.size()); ++i)
        std::printf("    rg only:     %s\n", only_rg[i].c_str());
    }
  }
  std::printf("worst ratio %.2fx (goal: at most 1.50x); file sets %s\n", worst,
              all_same ? "identical" : "DIFFER");
  ::rmdir(home.c_str());
  // The exit status depends on the file sets alone: a ratio above the goal or differing line
  // counts are only printed.
  return all_same ? 0 : 1;
}
