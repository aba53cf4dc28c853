# make demo: install what is missing, build, run the demonstration.
# make test: install what is missing, build, run each fuzz target for 10 seconds, the kernel,
#            crypto service, disk, remote and stress suites under ThreadSanitizer, then every
#            test, then every test again under ASan and UBSan.
# make fuzz: build the fuzz targets with clang and run each for FUZZ_SECONDS (default 120).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 120
JOBS ?= $(shell nproc)

# The suites (directories under tests/) that run under ThreadSanitizer; only their programs
# and what these need are built there.
TSAN_SUITES = kernel crypto_service disk remote stress

.PHONY: all deps build build-sanitize build-fuzz build-tsan demo test test-fuzz test-tsan test-plain test-sanitize fuzz bench install clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRA_SANITIZE=ON -DVELDRA_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRA_TSAN=ON -DVELDRA_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(foreach s,$(TSAN_SUITES),tests/$(s)/all)

build-fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELDRA_FUZZ=ON -DVELDRA_BUILD_TESTS=OFF -DVELDRA_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run_fuzz.sh $(FUZZ_BUILD)

demo: build
	$(BUILD)/tools/veldractl/veldractl demo

test-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

test-tsan: build-tsan
	JOBS=$(JOBS) scripts/test-tsan.sh $(TSAN_BUILD) $(TSAN_SUITES)

# The short fuzz run and the ThreadSanitizer stage come first, so the summaries of the plain
# and sanitizer runs of every suite close the output.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=10

test: test-fuzz test-tsan test-plain test-sanitize

bench: build
	@for b in $$(find $(BUILD)/bench -type f -executable -name '*bench*'); do echo "== $$b"; $$b; done

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
