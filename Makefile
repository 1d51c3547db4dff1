# Set-up, build and test in one place. `make run` and `make test` install any
# missing Debian packages first (as root), so a fresh machine needs nothing else.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
DEB_BUILD  ?= build-deb
# Seconds each fuzz target runs: briefly within `make test`, as long as asked
# with `make fuzz FUZZ_SECONDS=...`.
TEST_FUZZ_SECONDS ?= 30
FUZZ_SECONDS ?= 600
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# What building and running needs; the tests add memcheck, clang's
# libFuzzer, strace, PostgreSQL servers of their own with pgbouncer in
# front and openssl for their certificates, the benchmark Google Benchmark
# and the same server.
PACKAGES   := g++ cmake make pkg-config libsodium-dev libpq-dev
TEST_PACKAGES  := $(PACKAGES) libgtest-dev valgrind strace clang libclang-rt-14-dev postgresql pgbouncer openssl
BENCH_PACKAGES := $(PACKAGES) libbenchmark-dev postgresql
# dpkg-shlibdeps reads the package's dependencies off the binary.
DEB_PACKAGES   := $(PACKAGES) dpkg-dev

.PHONY: all deps build run test fuzz fuzz-build bench deb clean

all: build

deps:
	@missing=""; \
	for p in $(or $(NEEDS),$(PACKAGES)); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing packages. Run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

# The program alone: a tree that `make test` configured keeps its tests, a
# fresh one leaves them out, so that building needs none of their packages.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDORIK_TESTS=OFF

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target zandorik

# Sequential on purpose: the build needs what deps installs.
run:
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	./$(BUILD)/zandorik

test:
	@$(MAKE) --no-print-directory deps NEEDS="$(TEST_PACKAGES)"
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDORIK_WERROR=ON -DZANDORIK_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZANDORIK_WERROR=ON -DZANDORIK_SANITIZE=ON -DZANDORIK_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

fuzz-build:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDORIK_FUZZ=ON \
	  -DZANDORIK_TESTS=OFF -DZANDORIK_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Both targets at once; new inputs go to a scratch corpus, so the seeds in
# fuzz/corpus stay as committed. A failing input lands in $(FUZZ_BUILD)/.
# The dialogue target forks a child per input, which starts threads of its
# own: libFuzzer's memory-watching thread is left off there, since a fork
# taken while it holds the allocator's lock leaves the child hung.
fuzz:
	@$(MAKE) --no-print-directory deps NEEDS="$(TEST_PACKAGES)"
	@$(MAKE) --no-print-directory fuzz-build
	@set -e; pids=""; work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	for t in users_file dialogue; do \
	  mkdir -p "$$work/$$t"; \
	  extra=""; if [ $$t = dialogue ]; then extra="-rss_limit_mb=0"; fi; \
	  ./$(FUZZ_BUILD)/$${t}_fuzz $$extra -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=30 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- "$$work/$$t" fuzz/corpus/$$t \
	    >"$$work/$$t.log" 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; for pid in $$pids; do wait $$pid || status=1; done; \
	for t in users_file dialogue; do \
	  echo "fuzz $$t: $$(grep -E '^stat::number_of_executed_units' "$$work/$$t.log" | awk '{print $$2}') runs"; \
	done; \
	if [ $$status != 0 ]; then tail -n 40 "$$work"/*.log; echo "fuzzing found a failure"; exit 1; fi

# Not a test: timings depend on the machine. Prints Google Benchmark's own
# report, then a summary table of every cost against its floor.
bench:
	@$(MAKE) --no-print-directory deps NEEDS="$(BENCH_PACKAGES)"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZANDORIK_BENCH=ON -DZANDORIK_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	./$(BENCH_BUILD)/scale_bench --benchmark_min_time=0.5

# A Debian package of the program, its manual page and the README, in $(DEB_BUILD).
deb:
	@$(MAKE) --no-print-directory deps NEEDS="$(DEB_PACKAGES)"
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DZANDORIK_TESTS=OFF
	cmake --build $(DEB_BUILD) -j $(JOBS) --target zandorik
	cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(DEB_BUILD)
