# make run: set up, build the program alone (build/gui/larkspan-gui) and start it.  make test:
# set up, build everything (the tests and fuzz targets with it, and in the plain tree the
# benchmarks, which are built but not run, so that they keep building) and run every test, once
# plain and once under AddressSanitizer + UndefinedBehaviorSanitizer (the fuzz targets' kept
# corpora are replayed in both), then the tests where threads meet under ThreadSanitizer (make tsan).
# make bench: build the benchmarks and run them (BENCH_TARGETS: only those).  make fuzz: fuzz
# every reader of outside input for FUZZ_SECONDS each (clang, libFuzzer).  make clang: build
# the whole tree with clang.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
CLANG_DIR ?= build-clang
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?=
BENCH_TARGETS ?=

.PHONY: all deps build build-app build-asan run test test-plain test-asan node fuzz tsan clang bench

all: build

deps:
	@scripts/install-deps

node: deps
	@scripts/install-node-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program and what it links, nothing else. Its first build compiles about 80 of the tree's
# 180 files: roughly 1,000 s of compiler time, reckoned from the whole tree's 2,100 s.
build-app: deps
	@[ -x $(BUILD_DIR)/gui/larkspan-gui ] || echo "larkspan: the first build of the program compiles about 80 files:" \
	  "about $$(( (1000 + 60 * $(JOBS) - 1) / (60 * $(JOBS)) )) min with $(JOBS) jobs; later builds redo only what changed"
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target larkspan-gui

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLARKSPAN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

run: build-app
	exec $(BUILD_DIR)/gui/larkspan-gui

test-plain: build node
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	scripts/run-tests $(BUILD_DIR) $(JOBS)

test-asan: build-asan node
	scripts/run-tests $(ASAN_DIR) $(JOBS) sanitize

test: test-plain test-asan tsan

bench: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	scripts/run-bench $(BUILD_DIR) $(BENCH_TARGETS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_FUZZ=ON $(CLANG_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

tsan: node
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_TSAN=ON $(CLANG_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target thread_tests
	scripts/run-tsan $(TSAN_DIR) $(JOBS)

clang: deps
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(CLANG_DIR) -j $(JOBS)
