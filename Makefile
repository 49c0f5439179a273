BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench tsan asan clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# ThreadSanitizer and AddressSanitizer runs of the whole suite, in their own trees.
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DQM_SANITIZE=thread -DQM_BUILD_BENCH=OFF"

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQM_SANITIZE=address,undefined -DQM_BUILD_BENCH=OFF"

clean:
	rm -rf $(BUILD)
