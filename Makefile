# OrvaLINK: `make run` starts the service, `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
# The data folder of `make run`: outside every build folder, so `make clean` never touches it.
RUN_DIR ?= run
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_GEN := -G Ninja

.PHONY: all deps build run test format-check release-test asan-test fuzz-test bench clean

all: build

deps:
	./scripts/install-deps

# The unit tests run in the sanitizer build; the release build runs the service's own tests
# (end-to-end, browser, deployment) and the unit cases the sanitizers skip.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_UNIT_TEST_FOLDERS=

# Builds a folder and prints its ten slowest units of this build (BUILD_DIR, TARGET_ARGS).
# The log is compacted first, so ninja does not compact it during the build and the lines
# after `from` are this build's.
define build-and-time
	@ninja -C $(1) -t recompact >/dev/null 2>&1 || true; \
	from=$$(wc -l < $(1)/.ninja_log 2>/dev/null || echo 0); \
	cmake --build $(1) -j $(JOBS) $(2) && ./scripts/slowest-units $(1) $$from
endef

build: deps $(BUILD)/build.ninja
	$(call build-and-time,$(BUILD))

# Only what the service needs is built; the programs are copied into the data folder (it is the
# executable's own folder, links resolved) and the assets refreshed, the data files left alone.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvalink restart
	./scripts/stage-run $(BUILD) $(RUN_DIR)
	cd $(RUN_DIR) && exec "$$PWD/orvalink"

release-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=ON -DORVA_UNIT_ONLY=ON

asan-test: deps $(ASAN_BUILD)/build.ninja
	$(call build-and-time,$(ASAN_BUILD))
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L unit

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON \
		-DORVA_UNIT_ONLY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

fuzz-test: deps $(FUZZ_BUILD)/build.ninja
	$(call build-and-time,$(FUZZ_BUILD),--target fuzz_all)
	./tests/fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every tracked C++ file as clang-format 14 lays it out (scripts/check-format names each line).
format-check: deps
	./scripts/check-format

# Formatting first: it fails in seconds where the builds take minutes.
test: format-check release-test asan-test fuzz-test

# The fuzz targets' rates are printed when a fuzz build exists (make fuzz-test makes one).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_all
	./bench/run-all $(BUILD) $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
