# OrvaLINK: `make run` starts the service, `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
# The data folder of `make run`: outside every build folder, so `make clean` never touches it.
RUN_DIR ?= run
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_GEN := -G Ninja

.PHONY: all deps packages build run test format-check release-test asan-test fuzz-test bench clean

all: build

# Everything, the browser tests' npm package too, which comes from the registry: run it before
# entering a network of loopback alone. Once all is there, neither target needs a network.
deps: packages
	./scripts/install-deps

# The Debian packages alone: building and running the service need no npm package.
packages:
	./scripts/install-deps --no-browser-package

# The unit tests run in the sanitizer build; the release build runs the service's own tests
# (end-to-end, browser, deployment) and the unit cases the sanitizers skip.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_UNIT_TEST_FOLDERS=

build: packages $(BUILD)/build.ninja
	./scripts/build-and-time $(BUILD) $(JOBS)

# Only what the service needs is built; the programs are copied into the data folder (it is the
# executable's own folder, links resolved) and the assets refreshed, the data files left alone.
run: packages $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvalink restart
	./scripts/stage-run $(BUILD) $(RUN_DIR)
	cd $(RUN_DIR) && exec "$$PWD/orvalink"

release-test: deps build
	./scripts/test-all release-tests $(BUILD) $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=ON -DORVA_UNIT_ONLY=ON

asan-test: packages $(ASAN_BUILD)/build.ninja
	./scripts/build-and-time $(ASAN_BUILD) $(JOBS)
	./scripts/test-all unit-tests $(ASAN_BUILD) $(JOBS)

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON \
		-DORVA_UNIT_ONLY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

fuzz-test: packages $(FUZZ_BUILD)/build.ninja
	./scripts/build-and-time $(FUZZ_BUILD) $(JOBS) --target fuzz_all
	./tests/fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every tracked C++ file as clang-format 14 lays it out (scripts/check-format names each line).
format-check: packages
	./scripts/check-format

# Formatting first: it fails in seconds where the builds take minutes. The three phases are those
# of release-test, asan-test and fuzz-test, with each later build run beside the tests before it.
test: deps format-check $(BUILD)/build.ninja $(ASAN_BUILD)/build.ninja $(FUZZ_BUILD)/build.ninja
	./scripts/test-all $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(JOBS) $(FUZZ_SECONDS)

# The fuzz targets' rates are printed when a fuzz build exists (make fuzz-test makes one).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_all
	./bench/run-all $(BUILD) $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
