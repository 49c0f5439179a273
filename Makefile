BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Sanitizer trees trade optimisation for build time: -O1 keeps the suite fast
# enough, -g1 keeps line numbers in reports at a fraction of -g's cost.
SANITIZER_FLAGS = -DQM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"

.PHONY: all deps configure build run test bench tsan tsan-connections asan format-check format thread-safety fuzz-smoke gates ci clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The window when there is a display, otherwise the loopback transport with
# its address printed (the executable decides).
run: build
	$(BUILD)/app/quillmar-studio $(RUN_ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/frontend_bench.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/frontend_bench.mjs
	@echo "== bench/event_streams_memory.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/event_streams_memory.mjs
	@echo "== bench/served_page_bench.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/served_page_bench.mjs
	@echo "== bench/large_reply_bench.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/large_reply_bench.mjs
	@echo "== bench/served_restart_memory.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/served_restart_memory.mjs
	@echo "== bench/event_paths_bench.mjs"; QM_STUDIO=$(BUILD)/app/quillmar-studio node bench/event_paths_bench.mjs

# ThreadSanitizer and AddressSanitizer+UBSan runs of the whole suite, in their own trees.
# The ThreadSanitizer run writes its reports to build-tsan/tsan-reports, one
# file per process, so that those of the programs the tests start (the agent,
# the desktop program under the Node and browser tests) are seen too; any
# report fails the run. Libraries we do not build are not instrumented:
# ignore_noninstrumented_modules drops their own memory accesses but keeps
# their locks (tests/tsan.supp says why). setarch -R: gcc's ThreadSanitizer
# cannot map its shadow memory under the randomisation of newer kernels.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
TSAN_OPTIONS_RUN = suppressions=$(CURDIR)/tests/tsan.supp ignore_noninstrumented_modules=1 \
  log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DQM_SANITIZE=thread $(SANITIZER_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd build-tsan && TSAN_OPTIONS='$(TSAN_OPTIONS_RUN)' setarch $$(uname -m) -R \
	  ctest --output-on-failure -j $(JOBS) --timeout 1200; status=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; \
	    echo "ThreadSanitizer reports above (in $(TSAN_REPORTS))"; exit 1; fi; \
	  exit $$status

# The tests that drive the protocol threads (the ACP server and its wire-order
# bursts, the application's connections) under ThreadSanitizer: the same tree
# as `tsan`, two test binaries built and only these tests run.
TSAN_ENGINE_TESTS ?= Acp*:ServeAcp*:ClientRequests*
TSAN_APP_TESTS ?= *Embedded*:*AcpClient*:*Pending*:Artifacts.*:Chat*:SessionStartProperties.*:Projects.*:Servers.*:AgentCommands.*:CatalogueDispatch.*
tsan-connections: deps
	cmake -S . -B build-tsan -G Ninja -DQM_SANITIZE=thread $(SANITIZER_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target engine_tests app_tests
	TSAN_OPTIONS='suppressions=$(CURDIR)/tests/tsan.supp ignore_noninstrumented_modules=1' \
	  setarch $$(uname -m) -R build-tsan/tests/engine_tests --gtest_brief=1 --gtest_filter='$(TSAN_ENGINE_TESTS)'
	TSAN_OPTIONS='suppressions=$(CURDIR)/tests/tsan.supp ignore_noninstrumented_modules=1' \
	  setarch $$(uname -m) -R build-tsan/tests/app_tests --gtest_brief=1 --gtest_filter='$(TSAN_APP_TESTS)'

asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  $(MAKE) test BUILD=build-asan CMAKE_FLAGS='-DQM_SANITIZE=address,undefined $(SANITIZER_FLAGS)'

# The quality gates CI runs before the suite.
format-check: deps
	scripts/check_format.sh

format: deps
	scripts/check_format.sh --fix

thread-safety: deps
	JOBS=$(JOBS) scripts/thread_safety.sh

fuzz-smoke: deps
	scripts/fuzz_smoke.sh $(FUZZ_SECONDS)

gates: format-check thread-safety asan fuzz-smoke

ci: test gates

clean:
	rm -rf $(BUILD) build-asan build-tsan build-tsa build-fuzz
