# The front door.  The build is CMake (CMakePresets.json), the tests pytest.

# Reproducible bytes: the link stamps the commit's date into the PE header.
ifeq ($(strip $(SOURCE_DATE_EPOCH)),)
SOURCE_DATE_EPOCH := $(shell tools/source-date 2>/dev/null)
endif
export SOURCE_DATE_EPOCH
# Wine runs headless in the project's own prefix, whatever WINEPREFIX says;
# STARCHART_WINEPREFIX moves it.  Its environment is made, not inherited,
# by tools/probe/wine.py (which says why); $(WINE) runs from dist/.
# (No $(abspath): it would split a path that holds a space.)
WINE_HOME := $(or $(value STARCHART_WINEPREFIX),build/wine)
override export WINEPREFIX := $(if $(filter /%,$(firstword $(WINE_HOME))),,$(CURDIR)/)$(WINE_HOME)
WINE = $(PYTHON) ../tools/probe/wine.py

PYTHON = /usr/bin/python3
# No date, no build: tools/source-date says why.
HAVE_DATE = @[ -n "$(SOURCE_DATE_EPOCH)" ] || { tools/source-date >/dev/null; exit 1; }
MAKEFLAGS += --no-print-directory

# make's own variables, which every target takes:
## PYTHON: the Python that runs the tools (default /usr/bin/python3)
## SOURCE_DATE_EPOCH: the date the programs carry (default: the commit's, from tools/source-date)
## STARCHART_WINEPREFIX: Wine's prefix for the project (default build/wine)
## VERBOSE: VERBOSE=1 shows the build's commands
## TEST_JOBS: the workers of make test (default: one per core, at least four)
MAKE_OWN = PYTHON SOURCE_DATE_EPOCH STARCHART_WINEPREFIX VERBOSE TEST_JOBS

# The course targets take their tools' options as variables, from the
# tools' own parsers (tools/course/makevars.py says how, and how values are
# written): `--time-format F` is TIME_FORMAT=F, `--check` CHECK=1.  Every
# other variable given on the command line reaches the targets unexpanded
# ($(value), so that a `$` stays one) as COURSE_<NAME> with its name in
# COURSE_GIVEN, and a target refuses one it does not take.  With a course
# target make itself exports none of them, which would expand them; it
# passes no command-line variable on to the makes that CMake runs, which
# would too (VERBOSE=1 reaches them through the environment).
COURSE_TARGETS = handouts grade reveal verify serve
GIVEN := $(filter-out $(MAKE_OWN),$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $v)),$v)))
ifneq ($(filter $(COURSE_TARGETS),$(MAKECMDGOALS)),)
unexport $(GIVEN)
endif
$(foreach v,$(GIVEN),$(eval export COURSE_$v = $$(value $v)))
export COURSE_GIVEN := $(GIVEN)
MAKEOVERRIDES =
# It runs with the system's Python whatever PYTHON says, before set-up.
MAKEVARS = /usr/bin/python3 tools/makevars
# The course goals' variables are checked before anything is built.
course_goals_checked = $(foreach g,$(filter $(COURSE_TARGETS),$(MAKECMDGOALS)),$(MAKEVARS) check $g &&) :

# dist/BUILDINFO names the toolchain that built dist/: a build tree made
# with other packages than those installed now is made afresh.
# The build says nothing when it works; when it fails, the end of its log,
# which it keeps in build/PRESET.log.
build_failed = echo "make: the $(1) build failed; the last lines of its log, build/$(1).log:" >&2; \
	tail -n 15 build/$(1).log | sed 's/^/    /' >&2; exit 1

## build dist/: starchart and starchart.exe, the same bytes from the same commit and toolchain
all:
	@$(course_goals_checked)
	$(HAVE_DATE)
	@tools/setup build
	@mkdir -p build && cd tools && \
	    $(PYTHON) -m probe.toolchain >../build/BUILDINFO.$$$$ && \
	    mv -f ../build/BUILDINFO.$$$$ ../build/BUILDINFO
	+@for p in linux windows; do \
		grep '^Package: ' build/BUILDINFO | \
		    cmp -s - build/$$p/toolchain 2>/dev/null || rm -rf build/$$p; \
		[ -f build/$$p/CMakeCache.txt ] || \
		    { cmake --preset $$p >build/$$p.log 2>&1 && \
		    grep '^Package: ' build/BUILDINFO >build/$$p/toolchain; } || \
		    { $(call build_failed,$$p); }; \
		echo "$(SOURCE_DATE_EPOCH)" | cmp -s - build/$$p/source-date-epoch || \
		    echo "$(SOURCE_DATE_EPOCH)" >build/$$p/source-date-epoch; \
		cmake --build --preset $$p >build/$$p.log 2>&1 || { $(call build_failed,$$p); }; \
	done
	@mkdir -p dist
	@cmake -E copy_if_different build/linux/starchart build/windows/starchart.exe \
	    build/BUILDINFO dist/
	@cd dist && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1 || \
	    sha256sum starchart starchart.exe >SHA256SUMS

## build, and run starchart
run: all
	@./dist/starchart

# A new prefix is made first, by the probes, so that Wine's words on making
# it do not stand before the report.
## build, and run starchart.exe under Wine
run-windows: all
	@tools/setup wine
	@[ -d "$$WINEPREFIX/drive_c" ] || { cd tools && STARCHART_WINEPREFIX="$$WINEPREFIX" \
	    $(PYTHON) -c 'from probe import wine; wine.start(); wine.stop()'; }
	@cd dist && $(WINE) starchart.exe

# The tests wait on debuggers and Wine far more than they compute: one
# worker for each core, and never fewer than four.  --dist loadgroup keeps
# the tests of one costly set on one worker (their xdist_group) and hands
# out every other test one at a time, the longest first (tests/conftest.py,
# by the times in tests/times.txt that `make test-times` keeps).
TEST_JOBS = $(shell n=$$(nproc 2>/dev/null || echo 1); [ "$$n" -ge 4 ] && echo $$n || echo 4)

# The suite starts some six hundred Python processes: it keeps their
# compiled modules under build/pycache, whatever PYTHONDONTWRITEBYTECODE
# says, rather than have each compile the tools again.
TEST_RUN = env -u PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX="$(CURDIR)/build/pycache" \
	    $(PYTHON) -m pytest -n $(TEST_JOBS) --dist loadgroup tests

## build, and run the tests
test: all
	@tools/setup wine test handouts
	$(TEST_RUN)

## build, run the tests, and keep each test file's times in tests/times.txt, which orders them
test-times: all
	@tools/setup wine test handouts
	$(TEST_RUN) --keep-times

## the hidden galaxy of a handout folder (default dist/, built first), checked against its answer key
reveal: $(if $(filter undefined,$(origin FOLDER)),all)
	@$(MAKEVARS) check $@
	@tools/setup wine reveal
	@$(MAKEVARS) run $@ $(PYTHON)

## a course's handouts: a pair of its own for each learner of a roster
handouts:
	@$(MAKEVARS) check $@
	$(HAVE_DATE)
	@tools/setup build wine handouts
	@$(MAKEVARS) run $@ $(PYTHON)

## rebuild what a dist/ someone handed you says it is, and compare
verify:
	@$(MAKEVARS) check $@
	@tools/setup build
	@$(MAKEVARS) run $@ $(PYTHON)

## grade the hand-ins against a set's answer key: the grades alone on standard output, as CSV
grade:
	@$(MAKEVARS) check $@
	@tools/setup grade >&2
	@$(MAKEVARS) run $@ $(PYTHON)

## the course server on a set: it prints the one URL to open and where the sign-in codes are
serve:
	@$(MAKEVARS) check $@
	@tools/setup serve
	@exec $(MAKEVARS) run $@ $(PYTHON)

## the example course, whole, in a new folder it names: examples/canvas/'s set, the server, four learners, the grades and the gradebook
demo: all
	@tools/setup build wine handouts serve grade
	@$(PYTHON) examples/demo.py

## docs/pictures/ made afresh: the example course's pages in headless Chromium
pictures: all
	@tools/setup build wine handouts serve test
	@$(PYTHON) examples/pictures.py docs/pictures

## the targets and the variables they take
help:
	@$(MAKEVARS) help

## docs/reference.md made afresh from the tools' parsers and this Makefile, docs/interface.md's tables from the server's routes and bounds
reference:
	@tools/setup handouts serve
	@cd tools && $(PYTHON) -m course.reference && $(PYTHON) -m course.server.interface

## the benchmark of a course's handouts
bench: all
	@tools/setup wine test bench handouts
	@$(PYTHON) bench/bench.py

## remove build/ and dist/
clean:
	rm -rf build dist

.PHONY: all run run-windows test test-times reveal handouts verify grade serve demo pictures help reference bench clean
