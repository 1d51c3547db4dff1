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
# Where `make test`'s stages leave their reports for its last line.
RESULTS    ?= $(CURDIR)/build-results
# What building and running needs; the tests add memcheck, clang's
# libFuzzer, strace, PostgreSQL servers of their own with pgbouncer in
# front and openssl for their certificates, three of them under Patroni with
# etcd (and curl to ask Patroni's REST API), dpkg-dev and lintian to build
# and check the package, the benchmark Google Benchmark and the same server.
PACKAGES   := g++ cmake make pkg-config libsodium-dev libcrypt-dev libpq-dev libacl1-dev
TEST_PACKAGES  := $(PACKAGES) libgtest-dev valgrind strace clang libclang-rt-14-dev postgresql pgbouncer openssl \
                  patroni etcd-server curl dpkg-dev lintian
BENCH_PACKAGES := $(PACKAGES) libbenchmark-dev postgresql
# dpkg-shlibdeps reads the package's dependencies off the binary.
DEB_PACKAGES   := $(PACKAGES) dpkg-dev

.PHONY: all deps build run test test-plain test-sanitizers fuzz fuzz-build bench bench-import deb clean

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

# Every stage runs even when one before it failed, so that the last line
# (tests/summary.sh) tells the whole state; the exit status is 0 only when
# every stage passed.
test:
	@$(MAKE) --no-print-directory deps NEEDS="$(TEST_PACKAGES)"
	@rm -rf $(RESULTS) && mkdir -p $(RESULTS); status=0; \
	$(MAKE) --no-print-directory test-plain || status=1; \
	$(MAKE) --no-print-directory test-sanitizers || status=1; \
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) FUZZ_REPORT=$(RESULTS)/fuzz.txt || status=1; \
	tests/summary.sh $(RESULTS) || status=1; \
	exit $$status

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDORIK_WERROR=ON -DZANDORIK_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit $(RESULTS)/plain.xml

test-sanitizers:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZANDORIK_WERROR=ON -DZANDORIK_SANITIZE=ON -DZANDORIK_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit $(RESULTS)/sanitizers.xml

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
	status=0; set -- $$pids; \
	for t in users_file dialogue; do \
	  verdict=passed; wait $$1 || { verdict=failed; status=1; }; shift; \
	  runs=$$(grep -E '^stat::number_of_executed_units' "$$work/$$t.log" | awk '{print $$2}'); \
	  echo "fuzz $$t: $${runs:-0} runs, $$verdict"; \
	  if [ -n "$(FUZZ_REPORT)" ]; then echo "$$t $$verdict $${runs:-0}" >>"$(FUZZ_REPORT)"; fi; \
	done; \
	if [ $$status != 0 ]; then tail -n 40 "$$work"/*.log; echo "fuzzing found a failure"; exit 1; fi

# Not a test: timings depend on the machine. Prints Google Benchmark's own
# report, then a summary table of every cost against its floor.
bench:
	@$(MAKE) --no-print-directory deps NEEDS="$(BENCH_PACKAGES)"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZANDORIK_BENCH=ON -DZANDORIK_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	./$(BENCH_BUILD)/scale_bench --benchmark_min_time=0.5

# The import of clear passwords, one hashing worker against all, side by
# side: IMPORT_N accounts hashed in parallel, IMPORT_SERIAL_N one at a time
# and projected to IMPORT_N, and IMPORT_EARLIER, an earlier build's program
# when given, on IMPORT_SERIAL_N too. Not a test either.
IMPORT_N ?= 100000
IMPORT_SERIAL_N ?= 3000
IMPORT_EARLIER ?=
bench-import:
	@$(MAKE) --no-print-directory deps NEEDS="$(BENCH_PACKAGES)"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZANDORIK_BENCH=ON -DZANDORIK_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target zandorik
	bench/import_hashing.sh $(BENCH_BUILD)/zandorik $(IMPORT_N) $(IMPORT_SERIAL_N) $(IMPORT_EARLIER)

# A Debian package of the program, its manual page, the README, the copyright
# file and the changelog, in $(DEB_BUILD).
deb:
	@$(MAKE) --no-print-directory deps NEEDS="$(DEB_PACKAGES)"
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DZANDORIK_TESTS=OFF
	cmake --build $(DEB_BUILD) -j $(JOBS) --target zandorik
	cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(DEB_BUILD) $(RESULTS)
