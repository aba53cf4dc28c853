# make demo: install what is missing, build, run the demonstration.
# make test: check that dependencies point down, install what is missing, build, run each fuzz
#            target for 10 seconds, the kernel, crypto service, disk, remote and stress suites
#            under ThreadSanitizer, then every test, then every test again under ASan and UBSan;
#            a table of each stage's wall time closes the output.
# make fuzz: build the fuzz targets with clang and run each for FUZZ_SECONDS (default 120).
# make build-release: compile the programs and libraries in the Release configuration.
# make check-deps-direction: fail when a part depends on one above it (also part of make test).
# make check-doc-paths: fail when README.md or docs/ name a file of this tree that is not there
#                      (also part of make test).
# make check-format: fail when lines changed since BASE (default main) are not clang-formatted;
#                   make format reformats them.
# NO_DEPS=1 skips the package check (for offline rebuilds). Warnings are errors here
# (WERROR=OFF to turn that off); a plain cmake build leaves them warnings.
# Builds, test runs and fuzzing use as many jobs as there are CPUs to use (scripts/cpu-count.sh:
# taskset, cpusets and cgroup quotas count); JOBS and TEST_JOBS override that.
# BUILD_TYPE is the plain build's configuration: CI builds it as Release, so that one build is
# both the compile check of what ships and the build the plain tests run.
BUILD ?= build
RELEASE_BUILD ?= build-release
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
BUILD_TYPE ?= RelWithDebInfo
FUZZ_SECONDS ?= 120
JOBS ?= $(shell scripts/cpu-count.sh)
TEST_JOBS ?= $(JOBS)
WERROR ?= ON
BASE ?= main
CONFIGURE = cmake -S . -G Ninja -DVELDRA_WERROR=$(WERROR)
# Each stage's wall time goes to the table of make test (scripts/timed.sh).
TIMED = scripts/timed.sh

# The suites (directories under tests/) that run under ThreadSanitizer; only their programs
# and what these need are built there.
TSAN_SUITES = kernel crypto_service disk remote stress

.PHONY: all deps build build-release build-sanitize build-fuzz build-tsan check-deps-direction check-doc-paths check-format format demo test test-stages test-fuzz test-tsan test-plain test-sanitize fuzz bench install clean

all: build

deps:
ifneq ($(NO_DEPS),1)
	@scripts/install-deps.sh
endif

# Configured when new or when WERROR or BUILD_TYPE changed; otherwise the build tool itself
# reruns cmake when a CMakeLists.txt changes.
build: deps
	@grep -qx 'VELDRA_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt 2>/dev/null && \
	  grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(BUILD)/CMakeCache.txt && [ -f $(BUILD)/build.ninja ] || \
	  $(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	$(TIMED) "plain build ($(BUILD_TYPE))" cmake --build $(BUILD) -j $(JOBS)

# The shipped parts only: the tests and benchmarks are compiled in the other configurations.
build-release: deps
	$(CONFIGURE) -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVELDRA_BUILD_TESTS=OFF -DVELDRA_BUILD_BENCH=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

build-sanitize: deps
	$(CONFIGURE) -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELDRA_ASAN=ON -DVELDRA_BUILD_BENCH=OFF
	$(TIMED) "ASan+UBSan build" cmake --build $(SANITIZE_BUILD) -j $(JOBS)

build-tsan: deps
	$(CONFIGURE) -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRA_TSAN=ON -DVELDRA_BUILD_BENCH=OFF
	$(TIMED) "ThreadSanitizer build" cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(foreach s,$(TSAN_SUITES),tests/$(s)/all)

build-fuzz: deps
	CC=clang-14 CXX=clang++-14 $(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELDRA_FUZZ=ON -DVELDRA_BUILD_TESTS=OFF -DVELDRA_BUILD_BENCH=OFF
	$(TIMED) "fuzz build" cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# The targets run side by side, one a CPU.
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) $(TIMED) "fuzzing" tests/fuzz/run_fuzz.sh $(FUZZ_BUILD)

demo: build
	$(BUILD)/tools/veldractl/veldractl demo

test-plain: build
	$(TIMED) "plain tests" ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(TIMED) "ASan+UBSan tests" ctest --test-dir $(SANITIZE_BUILD) -j $(TEST_JOBS) --output-on-failure

test-tsan: build-tsan
	JOBS=$(TEST_JOBS) $(TIMED) "ThreadSanitizer tests" scripts/test-tsan.sh $(TSAN_BUILD) $(TSAN_SUITES)

# The short fuzz run and the ThreadSanitizer stage come first, so the summaries of the plain
# and sanitizer runs of every suite close the output.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=10

test:
	@scripts/with-stage-table.sh $(MAKE) --no-print-directory test-stages

test-stages: check-deps-direction check-doc-paths test-fuzz test-tsan test-plain test-sanitize

check-deps-direction:
	$(TIMED) "dependency direction" scripts/check-deps-direction.sh

check-doc-paths:
	$(TIMED) "doc paths" scripts/check-doc-paths.sh

check-format:
	scripts/check-format.sh $(BASE)

# Reformats the lines changed since BASE.
format:
	scripts/check-format.sh --fix $(BASE)

bench: build
	@for b in $$(find $(BUILD)/bench -type f -executable -name '*bench*'); do echo "== $$b"; $$b; done

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
