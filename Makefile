# The front door.  The build is CMake (CMakePresets.json), the tests pytest.

# Reproducible bytes: the link stamps the commit's date into the PE header.
ifeq ($(strip $(SOURCE_DATE_EPOCH)),)
SOURCE_DATE_EPOCH := $(shell tools/source-date 2>/dev/null)
endif
export SOURCE_DATE_EPOCH
# Wine runs headless in the project's own prefix, whatever WINEPREFIX says;
# STARCHART_WINEPREFIX moves it.  Its environment is made, not inherited,
# as tools/probe/wine.py makes it (which says why): the caller's PATH, home,
# name and locale, and nothing else of theirs.
override export WINEPREFIX := $(abspath $(or $(STARCHART_WINEPREFIX),build/wine))
WINE = env -i PATH="$$PATH" $${HOME+HOME="$$HOME"} $${USER+USER="$$USER"} \
	$${LOGNAME+LOGNAME="$$LOGNAME"} $${LANG+LANG="$$LANG"} \
	$${LC_ALL+LC_ALL="$$LC_ALL"} $${LC_CTYPE+LC_CTYPE="$$LC_CTYPE"} \
	WINEPREFIX="$$WINEPREFIX" WINEDEBUG=-all \
	WINEDLLOVERRIDES="mscoree,mshtml,winewayland.drv=" wine

PYTHON = /usr/bin/python3
# No date, no build: tools/source-date says why.
HAVE_DATE = @[ -n "$(SOURCE_DATE_EPOCH)" ] || { tools/source-date >/dev/null; exit 1; }
MAKEFLAGS += --no-print-directory

# A course: make handouts ROSTER=roster.csv KEY=course.key [OUT=handouts]
OUT = handouts
ANSWERS = $(OUT)/answers.csv

# dist/BUILDINFO names the toolchain that built dist/: a build tree made
# with other packages than those installed now is made afresh.
all:
	$(HAVE_DATE)
	@tools/setup build
	@mkdir -p build && cd tools && \
	    $(PYTHON) -m probe.toolchain >../build/BUILDINFO.$$$$ && \
	    mv -f ../build/BUILDINFO.$$$$ ../build/BUILDINFO
	+@for p in linux windows; do \
		grep '^Package: ' build/BUILDINFO | \
		    cmp -s - build/$$p/toolchain 2>/dev/null || rm -rf build/$$p; \
		[ -f build/$$p/CMakeCache.txt ] || \
		    { cmake --preset $$p >/dev/null && \
		    grep '^Package: ' build/BUILDINFO >build/$$p/toolchain; } || exit; \
		echo "$(SOURCE_DATE_EPOCH)" | cmp -s - build/$$p/source-date-epoch || \
		    echo "$(SOURCE_DATE_EPOCH)" >build/$$p/source-date-epoch; \
		cmake --build --preset $$p || exit; \
	done
	@mkdir -p dist
	@cmake -E copy_if_different build/linux/starchart build/windows/starchart.exe \
	    build/BUILDINFO dist/
	@cd dist && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1 || \
	    sha256sum starchart starchart.exe >SHA256SUMS

run: all
	@./dist/starchart

run-windows: all
	@tools/setup wine
	@cd dist && $(WINE) starchart.exe

# The tests wait on debuggers and Wine far more than they compute: one
# worker for each core, and never fewer than four.
TEST_JOBS = $(shell n=$$(nproc 2>/dev/null || echo 1); [ "$$n" -ge 4 ] && echo $$n || echo 4)

test: all
	@tools/setup wine test handouts
	$(PYTHON) -m pytest -n $(TEST_JOBS) --dist loadgroup tests

reveal: all
	@tools/setup wine test
	@$(PYTHON) tools/reveal

handouts:
	@[ -n "$(ROSTER)" ] && [ -n "$(KEY)" ] || \
	    { echo "usage: make handouts ROSTER=roster.csv KEY=course.key [OUT=dir]" >&2; exit 2; }
	$(HAVE_DATE)
	@tools/setup build wine handouts
	@$(PYTHON) tools/handouts "$(ROSTER)" --key "$(KEY)" --out "$(OUT)"

# Rebuild what a dist/ someone handed you says it is, and compare:
# make verify FROM=DIR
verify:
	@[ -n "$(FROM)" ] || { echo "usage: make verify FROM=DIR" >&2; exit 2; }
	@tools/setup build
	@$(PYTHON) tools/verify "$(FROM)"

grade:
	@[ -n "$(SUBMISSIONS)" ] || \
	    { echo "usage: make grade SUBMISSIONS=submissions.csv [ANSWERS=$(ANSWERS)]" >&2; exit 2; }
	@tools/setup grade
	@$(PYTHON) tools/grade "$(ANSWERS)" "$(SUBMISSIONS)"

bench: all
	@tools/setup wine test bench handouts
	@$(PYTHON) bench/bench.py

clean:
	rm -rf build dist

.PHONY: all run run-windows test reveal handouts verify grade bench clean
