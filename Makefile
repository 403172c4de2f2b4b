# make demo   set up, build both platforms, and send sample requests
# make test   set up, build, and run every test: native, sanitizers, Windows under Wine
# make package  set up, build for Windows, and make the release zip in build/windows/
# make bench  set up, build, and run the benchmarks: native, then Windows under Wine

.PHONY: setup demo test package bench build-% test-% format tidy clean

setup:
	./scripts/setup.sh

build-%:
	cmake --preset $*
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

demo: setup build-linux build-windows
	./scripts/demo.sh

test: setup test-linux test-linux-asan test-windows

package: setup build-windows
	cmake --build --preset windows --target package

bench: setup build-linux build-windows
	./scripts/bench.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h')

tidy: build-linux
	clang-tidy -p build/linux --quiet --extra-arg=-Wno-unknown-warning-option $$(git ls-files 'src/*.cpp' | grep -v platform_windows)

clean:
	rm -rf build
