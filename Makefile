# make run    set up, build and start DuzaZiver
# make test   set up, build and run every test, under AddressSanitizer and
#             UndefinedBehaviorSanitizer
# make test-plain  every test again in the normal build, without the sanitizers
# make bench  build and run the benchmarks
# make install  build and install for this user (PREFIX=~/.local): the program,
#               its desktop file (the handler it can be for mailto: links) and icon

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PREFIX     ?= $(HOME)/.local
# Paths inside the clone become relative, so clones elsewhere share ccache's hits.
export CCACHE_BASEDIR := $(CURDIR)

CMAKE_FLAGS = -G Ninja -DVELK_SQLITE_CACHE=$(CURDIR)/$(BUILD)/sqlite-src

.PHONY: setup configure build run install test test-plain bench fuzz clean

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Clang: under the sanitizers it compiles the program and its tests in two
# thirds of GCC's time.
$(ASAN_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DVELK_SANITIZE=ON -DVELK_BUILD_BENCH=OFF

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/Sources/DuzaZiver/duzaziver

# Never makes the program the default for anything: that is the user's choice.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Every test runs once, in the sanitizer build: the program and its tests
# built with AddressSanitizer and UndefinedBehaviorSanitizer. The
# suppressions name third-party libraries only (see the files).
SANITIZER_SUPP := $(CURDIR)/Tests/Support/sanitizers
SANITIZER_ENV := QTEST_DISABLE_STACK_DUMP=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:suppressions=$(SANITIZER_SUPP)/asan.supp \
  LSAN_OPTIONS=suppressions=$(SANITIZER_SUPP)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(SANITIZER_SUPP)/ubsan.supp

test: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

FUZZ_BUILD ?= build-fuzz
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELK_FUZZ=ON -DVELK_BUILD_APP=OFF -DVELK_BUILD_BENCH=OFF

# Each fuzz target for FUZZ_SECONDS (default 120), or until it has made
# FUZZ_EXECS executions (FUZZ_EXECS=10000000 for a thorough run), FUZZ_JOBS of
# them at once, restarted every FUZZ_RESTART seconds; what they find that
# reaches new code joins fuzz/corpus, which `make test` replays.
fuzz: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
