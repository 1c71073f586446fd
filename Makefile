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
# (No $(abspath): it would split a path that holds a space.)
WINE_HOME := $(or $(STARCHART_WINEPREFIX),build/wine)
override export WINEPREFIX := $(if $(filter /%,$(firstword $(WINE_HOME))),,$(CURDIR)/)$(WINE_HOME)
WINE = env -i PATH="$$PATH" $${HOME+HOME="$$HOME"} $${USER+USER="$$USER"} \
	$${LOGNAME+LOGNAME="$$LOGNAME"} $${LANG+LANG="$$LANG"} \
	$${LC_ALL+LC_ALL="$$LC_ALL"} $${LC_CTYPE+LC_CTYPE="$$LC_CTYPE"} \
	WINEPREFIX="$$WINEPREFIX" WINEDEBUG=-all \
	WINEDLLOVERRIDES="mscoree,mshtml,winewayland.drv=" wine

PYTHON = /usr/bin/python3
# No date, no build: tools/source-date says why.
HAVE_DATE = @[ -n "$(SOURCE_DATE_EPOCH)" ] || { tools/source-date >/dev/null; exit 1; }
MAKEFLAGS += --no-print-directory

# A course's targets and what they take; ANSWERS, unless given, is
# OUT/answers.csv.
HANDOUTS_USAGE = make handouts ROSTER=roster.csv KEY=course.key [OUT=dir] [FORCE=1 | ADD=1] \
	[COURSE=text] [DEADLINE=when] [TIMEZONE=zone] [HAND_IN=text] [ID_COLUMN=name] [JOBS=n]
GRADE_USAGE = make grade SUBMISSIONS=submissions.csv [ANSWERS=OUT/answers.csv] \
	[ID_COLUMN=name] [ANSWER_COLUMN=name] [TIME_COLUMN=name] [DEADLINE=when] [TIMEZONE=zone] \
	[GRADEBOOK=export.csv ASSIGNMENT=column [POINTS=n]]
REVEAL_USAGE = make reveal [FOLDER=dir]
VERIFY_USAGE = make verify FROM=dir
SERVE_USAGE = make serve SET=dir [LISTEN=127.0.0.1:8000]
LISTEN = 127.0.0.1:8000
OUT = handouts
FOLDER = dist

# Their values reach the tools as given, whatever characters a path holds:
# each target hands the raw values ($(value), so that a `$` stays one) to
# its shell as COURSE_<NAME>, which reads them inside double quotes.  Make
# itself exports none of them, which would expand them, and passes no
# command-line variable on to the makes that CMake runs, which would too
# (VERBOSE=1 reaches them through the environment).
# The options a real export needs go the same way, each only when given:
# $${COURSE_X:+--x "$$COURSE_X"} is one option and one word, whatever it holds.
OPTIONS = COURSE DEADLINE TIMEZONE HAND_IN ID_COLUMN ANSWER_COLUMN TIME_COLUMN \
	GRADEBOOK ASSIGNMENT POINTS ADD JOBS
unexport ROSTER KEY OUT FORCE ANSWERS SUBMISSIONS FOLDER FROM SET LISTEN $(OPTIONS)
MAKEOVERRIDES =
handouts: export COURSE_ROSTER = $(value ROSTER)
handouts: export COURSE_KEY = $(value KEY)
handouts: export COURSE_OUT = $(value OUT)
handouts: export COURSE_FORCE = $(value FORCE)
handouts: export COURSE_ADD = $(value ADD)
handouts: export COURSE_JOBS = $(value JOBS)
handouts grade: export COURSE_COURSE = $(value COURSE)
handouts grade: export COURSE_DEADLINE = $(value DEADLINE)
handouts grade: export COURSE_TIMEZONE = $(value TIMEZONE)
handouts: export COURSE_HAND_IN = $(value HAND_IN)
handouts grade: export COURSE_ID_COLUMN = $(value ID_COLUMN)
grade: export COURSE_ANSWER_COLUMN = $(value ANSWER_COLUMN)
grade: export COURSE_TIME_COLUMN = $(value TIME_COLUMN)
grade: export COURSE_GRADEBOOK = $(value GRADEBOOK)
grade: export COURSE_ASSIGNMENT = $(value ASSIGNMENT)
grade: export COURSE_POINTS = $(value POINTS)
grade: export COURSE_SUBMISSIONS = $(value SUBMISSIONS)
grade: export COURSE_ANSWERS = $(if $(filter file undefined,$(origin ANSWERS)),$(ANSWERS_OF_OUT),$(value ANSWERS))
ANSWERS_OF_OUT = $(if $(value OUT),$(value OUT)/answers.csv)
reveal: export COURSE_FOLDER = $(value FOLDER)
verify: export COURSE_FROM = $(value FROM)
serve: export COURSE_SET = $(value SET)
serve: export COURSE_LISTEN = $(value LISTEN)

# $(call course_check,USAGE,NAMES): each COURSE_<NAME> given and on one
# line, or the usage line and status 2.
course_check = nl=$$(printf '\n.'); nl=$${nl%.}; for v in $(2); do \
	eval "a=\$${COURSE_$$v}"; \
	case $$a in \
	'') echo "usage: $(1)" >&2; exit 2 ;; \
	*"$$nl"*) echo "make $@: $$v holds a newline: refused" >&2; exit 2 ;; \
	esac; done
# $(call course_lines,NAMES): each COURSE_<NAME> given, if at all, on one line.
course_lines = nl=$$(printf '\n.'); nl=$${nl%.}; for v in $(1); do \
	eval "a=\$${COURSE_$$v}"; \
	case $$a in *"$$nl"*) echo "make $@: $$v holds a newline: refused" >&2; exit 2 ;; esac; \
	done
# $(call course_paths,NAMES): a path that starts with a dash is given as
# ./-..., so that no tool takes it for an option.
course_paths = for v in $(1); do eval "a=\$${COURSE_$$v}"; \
	case $$a in -*) eval "COURSE_$$v=./\$$a" ;; esac; done

# dist/BUILDINFO names the toolchain that built dist/: a build tree made
# with other packages than those installed now is made afresh.
# The build says nothing when it works; when it fails, the end of its log,
# which it keeps in build/PRESET.log.
build_failed = echo "make: the $(1) build failed; the last lines of its log, build/$(1).log:" >&2; \
	tail -n 15 build/$(1).log | sed 's/^/    /' >&2; exit 1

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

run: all
	@./dist/starchart

# A new prefix is made first, by the probes, so that Wine's words on making
# it do not stand before the report.
run-windows: all
	@tools/setup wine
	@[ -d "$$WINEPREFIX/drive_c" ] || { cd tools && STARCHART_WINEPREFIX="$$WINEPREFIX" \
	    $(PYTHON) -c 'from probe import wine; wine.start(); wine.stop()'; }
	@cd dist && $(WINE) starchart.exe

# The tests wait on debuggers and Wine far more than they compute: one
# worker for each core, and never fewer than four.
TEST_JOBS = $(shell n=$$(nproc 2>/dev/null || echo 1); [ "$$n" -ge 4 ] && echo $$n || echo 4)

test: all
	@tools/setup wine test handouts
	$(PYTHON) -m pytest -n $(TEST_JOBS) tests

# dist/ is built first; a folder of handouts is taken as it is.
reveal: $(if $(filter file,$(origin FOLDER)),all)
	@$(call course_check,$(REVEAL_USAGE),FOLDER)
	@tools/setup wine test
	@$(call course_paths,FOLDER); $(PYTHON) tools/reveal "$$COURSE_FOLDER"

handouts:
	@$(call course_check,$(HANDOUTS_USAGE),ROSTER KEY OUT); \
	$(call course_lines,COURSE DEADLINE TIMEZONE HAND_IN ID_COLUMN JOBS); \
	case $$COURSE_FORCE$$COURSE_ADD in ''|1) ;; *) echo "usage: $(HANDOUTS_USAGE)" >&2; exit 2 ;; esac
	$(HAVE_DATE)
	@tools/setup build wine handouts
	@$(call course_paths,ROSTER KEY OUT); \
	$(PYTHON) tools/handouts "$$COURSE_ROSTER" --key "$$COURSE_KEY" \
	    --out "$$COURSE_OUT" $${COURSE_FORCE:+--force} $${COURSE_ADD:+--add} \
	    $${COURSE_COURSE:+--course "$$COURSE_COURSE"} \
	    $${COURSE_DEADLINE:+--deadline "$$COURSE_DEADLINE"} \
	    $${COURSE_TIMEZONE:+--timezone "$$COURSE_TIMEZONE"} \
	    $${COURSE_HAND_IN:+--hand-in "$$COURSE_HAND_IN"} \
	    $${COURSE_ID_COLUMN:+--id-column "$$COURSE_ID_COLUMN"} \
	    $${COURSE_JOBS:+--jobs "$$COURSE_JOBS"}

# Rebuild what a dist/ someone handed you says it is, and compare:
# make verify FROM=DIR
verify:
	@$(call course_check,$(VERIFY_USAGE),FROM)
	@tools/setup build
	@$(call course_paths,FROM); $(PYTHON) tools/verify "$$COURSE_FROM"

# Standard output is the grades alone, as CSV.
grade:
	@$(call course_check,$(GRADE_USAGE),SUBMISSIONS ANSWERS); \
	$(call course_lines,ID_COLUMN ANSWER_COLUMN TIME_COLUMN DEADLINE TIMEZONE GRADEBOOK ASSIGNMENT POINTS)
	@tools/setup grade >&2
	@$(call course_paths,ANSWERS SUBMISSIONS GRADEBOOK); \
	$(PYTHON) tools/grade "$$COURSE_ANSWERS" "$$COURSE_SUBMISSIONS" \
	    $${COURSE_ID_COLUMN:+--id-column "$$COURSE_ID_COLUMN"} \
	    $${COURSE_ANSWER_COLUMN:+--answer-column "$$COURSE_ANSWER_COLUMN"} \
	    $${COURSE_TIME_COLUMN:+--time-column "$$COURSE_TIME_COLUMN"} \
	    $${COURSE_DEADLINE:+--deadline "$$COURSE_DEADLINE"} \
	    $${COURSE_TIMEZONE:+--timezone "$$COURSE_TIMEZONE"} \
	    $${COURSE_GRADEBOOK:+--gradebook "$$COURSE_GRADEBOOK"} \
	    $${COURSE_ASSIGNMENT:+--assignment "$$COURSE_ASSIGNMENT"} \
	    $${COURSE_POINTS:+--points "$$COURSE_POINTS"}

# The course server on a set: it prints the one URL to open and where the
# sign-in codes are.
serve:
	@$(call course_check,$(SERVE_USAGE),SET LISTEN)
	@tools/setup serve
	@$(call course_paths,SET); exec $(PYTHON) tools/serve "$$COURSE_SET" \
	    --listen "$$COURSE_LISTEN"

bench: all
	@tools/setup wine test bench handouts
	@$(PYTHON) bench/bench.py

clean:
	rm -rf build dist

.PHONY: all run run-windows test reveal handouts verify grade serve bench clean
