# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan fuzz demo render bench format clean

all: build

deps:
	./scripts/install-deps

build/release/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every fuzz target (clang, libFuzzer, ASan and UBSan) for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 30
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzzers -j $(JOBS)
	./scripts/run-fuzzers $(FUZZ_SECONDS)

# The real-time server playing the demo phrase live (headless when no PipeWire runs).
demo: build
	./scripts/live-demo

# The same phrase rendered offline to demo.wav.
render: build
	./build/release/examples/score_tool examples/demo.score.txt build/demo.score
	./build/release/src/main/tarnweave --nrt build/demo.score demo.wav

bench: build
	cmake --build --preset release --target benchmarks -j $(JOBS)
	@for b in build/release/bench/bench_*; do \
		case $$b in *ugen_table_bench) continue;; esac; echo "== $$b"; $$b; done
	@echo "== the cost of one 64-frame call of every UGen kind"
	@build/release/bench/bench_ugen_table_bench
	./build/release/examples/make_scores bench/scores build/bench-scores
	@echo "== tarnweave --nrt on the 60 s benchmark scores"
	@bash bench/scores/render_times.sh build/release build/bench-scores

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
