// Deterministic benchmark inputs: the same seed gives the same bytes on every
// machine and every run, so measurements stay comparable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::bench {

// A 64-bit linear congruential generator; its high bits are plenty for
// picking words.
class Lcg {
 public:
  explicit constexpr Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};

// Between 1 and `max` words of `vocabulary`, each followed by a space.
inline std::string random_words(Lcg& rng, std::span<const std::string_view> vocabulary,
                                std::size_t max) {
  std::string out;
  const std::size_t n = 1 + rng.next() % max;
  for (std::size_t i = 0; i < n; ++i) {
    out += vocabulary[rng.next() % vocabulary.size()];
    out += ' ';
  }
  return out;
}

}  // namespace qm::bench
