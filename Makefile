# make demo   set up, build both platforms, and send sample requests
# make test   set up, build, and run every test: native, ASan/UBSan, TSan, Windows under Wine
# make package  set up, build both, and make the Windows zip in build/windows/ and the Linux
#               tarball in build/linux/; debug files stay beside each build (*.debug)
# make bench  set up, build, and run the benchmarks: native, then Windows under Wine
# make fuzz   set up, build and run the fuzz target for FUZZ_SECONDS (600)

.PHONY: setup demo test package bench fuzz build-% test-% format tidy clean

FUZZ_SECONDS ?= 600
FUZZ_DIR = build/fuzz

setup:
	./scripts/setup.sh

build-%:
	cmake --preset $*
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

demo: setup build-linux build-windows
	./scripts/demo.sh

# Every preset runs to its end even when one fails; the last line counts the
# tests of all of them, and the make fails when any failed.
test: setup
	./scripts/test.sh linux linux-asan linux-tsan windows

# New inputs collect in build/fuzz/corpus and are kept between runs; a
# failing input lands in build/fuzz/crashes/.
fuzz:
	./scripts/setup.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	$(FUZZ_DIR)/orvelapi_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=20 -print_final_stats=1 \
	  -dict=$(FUZZ_DIR)/fuzz/requests.dict -artifact_prefix=$(FUZZ_DIR)/crashes/ \
	  $(FUZZ_DIR)/corpus $(FUZZ_DIR)/fuzz/seeds

package: setup build-linux build-windows
	cmake --build --preset linux --target package
	cmake --build --preset windows --target package

bench: setup build-linux build-windows
	./scripts/bench.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h')

tidy: build-linux
	clang-tidy -p build/linux --quiet --extra-arg=-Wno-unknown-warning-option $$(git ls-files 'src/*.cpp' | grep -v platform_windows)

clean:
	rm -rf build
