# The front door.  The build is CMake (CMakePresets.json), the tests pytest.

# Reproducible bytes: the link stamps this into the PE header.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
export WINEPREFIX ?= $(CURDIR)/build/wine
export WINEDEBUG ?= -all
# No .NET or HTML engine: the prefix needs neither, nor their download.
export WINEDLLOVERRIDES ?= mscoree,mshtml=

PYTHON = /usr/bin/python3
MAKEFLAGS += --no-print-directory

all:
	@tools/setup build
	@for p in linux windows; do \
		cmake --preset $$p >/dev/null && cmake --build --preset $$p && \
		cmake --install build/$$p --prefix dist >/dev/null || exit; \
	done
	cd dist && sha256sum starchart starchart.exe >SHA256SUMS

run: all
	@./dist/starchart

run-windows: all
	@tools/setup wine
	@wine dist/starchart.exe

test: all
	@tools/setup wine test
	$(PYTHON) -m pytest -p no:cacheprovider tests

reveal: all
	@tools/setup wine test
	@$(PYTHON) tools/reveal

bench: all
	@tools/setup bench
	@$(PYTHON) bench/bench.py

clean:
	rm -rf build dist

.PHONY: all run run-windows test reveal bench clean
