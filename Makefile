# Two commands do everything on a fresh Debian machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build build-asan build-fuzz run test test-plain test-asan test-fuzz fuzz stress bench bench-node words clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORRITH_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)

run: build
	@bash scripts/run-demo.sh

test-plain: build
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets must build, and every seed and kept crash input must
# pass through each once (no time-based fuzzing here).
test-fuzz: build-fuzz
	@bash scripts/run-fuzz.sh --replay

test: test-plain test-asan test-fuzz

# Load runs that take minutes: a million known paths, long watcher bursts.
stress: build
	@./build/stress_tests

build-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DNORRITH_FUZZ=ON -DNORRITH_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (default 60) from its seeds; crashes land in build-fuzz/.
fuzz: build-fuzz
	@bash scripts/run-fuzz.sh $(or $(FUZZ_SECONDS),60)

# Optimised build without tests, then the benchmark table (bench/RESULTS.md)
# and its pictures (bench/*.svg). ENTRIES=1000000 runs the rows of a tree of
# a million entries instead (its point joins the refresh picture).
bench: deps
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORRITH_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
ifeq ($(ENTRIES),)
	@build-bench/sandbox_cost bench/corpus/*.pdf bench/corpus/*.docx bench/corpus/*.xlsx bench/corpus/*.pptx
	@build-bench/ocr_cost ../shared/corpus/license-gpl3.pdf --pages 2 --rounds 3
	@python3 bench/bench.py --helper build-bench/norrith-helper --work build-bench/work --json build-bench/results.json \
		--points build-bench/refresh-points.json --plot-dir bench
else
	@python3 bench/bench.py --helper build-bench/norrith-helper --work build-bench/work --entries $(ENTRIES) \
		--runs 3 --json build-bench/results-$(ENTRIES).json --points build-bench/refresh-points.json --plot-dir bench
endif

# Share of each document's words that a search finds: the documents of
# bench/debian-corpus/SOURCES*.md (fetched once into build-bench/debian-corpus),
# the shared corpus and the test documents, one line each and a line per type.
words: deps
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORRITH_TESTS=OFF >/dev/null
	@cmake --build build-bench --target norrith-helper -j $(JOBS)
	@python3 bench/debian_corpus.py fetch build-bench/debian-corpus
	@python3 bench/words_found.py build-bench/norrith-helper build-bench/debian-corpus ../shared/corpus \
		norrith-helper/tests/documents

# The executable and its sample configuration into
# $(DESTDIR)$(PREFIX)/Helpers/norrith-helper/; an existing norrith-helper.cfg stays.
PREFIX ?= /opt/Velmora
.PHONY: install package
install: deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build --target norrith-helper -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --component helper --strip

# build/norrith-helper_<version>_<arch>.deb: what `make install` installs, under /opt/Velmora.
package: deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build --target norrith-helper -j $(JOBS)
	@cd build && cpack -G DEB

# The live watcher at a node's size, per watch backend: NODE_ACCOUNTS (default
# 20000; 100000 for a large node). Draws bench/node-arming.svg.
bench-node:
	@bash scripts/install-deps.sh
	@bash scripts/install-deps.sh bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORRITH_TESTS=OFF -DNORRITH_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@python3 bench/node_bench.py --helper build-bench/norrith-helper --lookup-bench build-bench/owning_root_bench \
		--work build-bench/node --accounts $(or $(NODE_ACCOUNTS),20000) --json build-bench/node-results.json \
		--plot bench/node-arming.svg

clean:
	rm -rf build build-asan build-bench build-fuzz build-tsan
