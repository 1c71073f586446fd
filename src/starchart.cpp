/*
 * starchart: print the galaxy database.
 *
 * Five galaxies are filled in and printed.  A sixth lies in the store
 * directly after them; a start-up initialiser writes it before main, and
 * nothing shows it.
 *
 * The table of the hidden message is compiled from this file too, on its
 * own: with STARCHART_TABLE defined, this file is the table alone, from the
 * message_key.h of the build's key folder (src/key/ for dist/); without it,
 * the program, which never sees the table.  The program for another
 * message is the same object linked with another table.
 */

#include <cstddef>
#include <cstdio>
#include <cstdlib>

/*
 * What the program and the table share.
 */

#define RECORDS		5	/* visible galaxies */
#define MESSAGE_LENGTH	20	/* characters of the hidden message */

struct key {
	signed char	entry;		/* of galaxy_name, or underscore */
	signed char	pos;		/* in that name */
};

constexpr int underscore = -1;

/* For each character of the message: the name it is copied from, and where. */
extern const key message_key[];

#ifdef STARCHART_TABLE

/*
 * The table, and nothing of the program.
 */

constexpr key message_key[] = {
#include "message_key.h"
};

namespace {

constexpr int
underscores()
{
	int n = 0;
	for (const auto &k : message_key)
		n += k.entry == underscore;
	return n;
}

constexpr bool
visible_names_only()
{
	for (const auto &k : message_key)
		if (k.entry != underscore && (k.entry < 0 || k.entry >= RECORDS ||
		    k.pos < 0))
			return false;
	return true;
}

static_assert(sizeof message_key / sizeof message_key[0] == MESSAGE_LENGTH,
    "a character for each of the 20 places");
static_assert(underscores() == 3, "three underscores");
static_assert(visible_names_only(), "copied from the five visible names");

}

#else	/* the program */

/*
 * The store.
 */

extern "C" {

struct galaxy {
	const char	*name;
	int		 distance;	/* from Earth, no unit */
	int		 inhabited;	/* exactly 1 means inhabited */
	const char	*message;
	galaxy		*next;
	galaxy		*prev;
};

/* The block after the five records: a sixth record and its message. */
struct __attribute__((packed)) hidden_block {
	galaxy		 record;
	unsigned char	 unused[16];	/* nothing writes these */
	char		 message_text[MESSAGE_LENGTH + 1];
};

extern const char *const galaxy_name[RECORDS + 1];
const char *const galaxy_name[RECORDS + 1] = {
	"NGS 2366",
	"Andromeda",
	"Messier",
	"Sombrero",
	"Triangulum",
	"DARK SECRET GALAXY",
};

/* Both are parts of galaxy_store below. */
extern galaxy starbase[RECORDS];
extern hidden_block sc;

}

namespace {

/*
 * One aggregate holds the five records and the block after them, so no
 * compiler or linker can reorder or pad them apart.  The symbols starbase
 * and sc are defined as its two parts.
 */
struct store {
	galaxy		starbase[RECORDS];
	hidden_block	sc;
};

store galaxy_store asm("galaxy_store") __attribute__((used));

}

/* A record is four pointers and two 32-bit numbers. */
#define RECORD_SIZE	(4 * __SIZEOF_POINTER__ + 2 * 4)
#define STARBASE_SIZE	(RECORDS * RECORD_SIZE)
#define SC_SIZE		(RECORD_SIZE + 16 + MESSAGE_LENGTH + 1)

static_assert(sizeof(int) == 4, "distances are 32-bit");
static_assert(sizeof(galaxy) == RECORD_SIZE, "a record has no padding");
static_assert(offsetof(galaxy, prev) == RECORD_SIZE - sizeof(galaxy *),
    "fields in order");
static_assert(sizeof(hidden_block) == SC_SIZE, "sc is exactly its contents");
static_assert(offsetof(hidden_block, message_text) == RECORD_SIZE + 16,
    "message_text follows 16 unused bytes");
static_assert(offsetof(store, sc) == STARBASE_SIZE,
    "sc begins where a sixth record would");
static_assert(sizeof(void *) != 4 || (STARBASE_SIZE == 120 && SC_SIZE == 61 &&
    offsetof(hidden_block, message_text) == 40), "the 32-bit layout");

#define STR_(x)	#x
#define STR(x)	STR_(x)
#define SYM(s)	STR(__USER_LABEL_PREFIX__) #s

asm(
	".globl " SYM(starbase) "\n"
	".set "   SYM(starbase) ", galaxy_store\n"
	".globl " SYM(sc) "\n"
	".set "   SYM(sc) ", galaxy_store + " STR(STARBASE_SIZE) "\n"
#ifdef __ELF__
	".type " SYM(starbase) ", @object\n"
	".size " SYM(starbase) ", " STR(STARBASE_SIZE) "\n"
	".type " SYM(sc) ", @object\n"
	".size " SYM(sc) ", " STR(SC_SIZE) "\n"
#endif
);

/*
 * Fill and report.
 */

namespace {

/* The platform's own generator, never seeded. */
int
next_distance()
{
#ifdef _WIN32
	return rand();
#else
	return static_cast<int>(random());
#endif
}

}

extern "C" void
fill_starbase(galaxy *items)
{
	for (int i = 0; i < RECORDS; i++) {
		items[i].name = galaxy_name[i];
		items[i].distance = next_distance();
		items[i].inhabited = 0;
		items[i].message = nullptr;
		items[i].next = items + i + 1;	/* after the last: sc */
		items[i].prev = i > 0 ? items + i - 1 : nullptr;
	}
}

extern "C" void
print_starbase(const galaxy *items)
{
	puts("--------------GALAXY DATABASE-------------");
	printf("%10s | %s | %s\n", "Galaxy name", "Existence of life",
	    "Distance from Earth");
	puts("-------------------------------------------");
	for (int i = 0; i < RECORDS; i++)
		printf("%11s | %17s | %d\n", items[i].name,
		    items[i].inhabited == 1 ? "INHABITED" : "IS NOT INHABITED",
		    items[i].distance);
}

int
main()
{
	fill_starbase(starbase);
	print_starbase(starbase);

	/* Out with what is still buffered: a report not written whole fails. */
	if (fflush(stdout) == EOF || ferror(stdout)) {
		perror("starchart: cannot write the report");
		return 1;
	}
	return 0;
}

/*
 * The hidden galaxy, written before main.
 */

extern "C" __attribute__((constructor)) void
__libc_csu_gala()
{
	sc.record.name = galaxy_name[RECORDS];
	sc.record.message = sc.message_text;
	sc.record.distance = 31337;
	sc.record.inhabited = 1;

	/*
	 * The characters are read from the names as they stand at start-up.
	 * The table is an object of its own (STARCHART_TABLE above), out of
	 * the compiler's sight here: no constant of this code spells the
	 * message.
	 */
	_Pragma(STR(GCC unroll MESSAGE_LENGTH))
	for (int i = 0; i < MESSAGE_LENGTH; i++) {
		const auto &k = message_key[i];
		sc.message_text[i] = k.entry == underscore ? '_' :
		    galaxy_name[k.entry][k.pos];
	}
	sc.message_text[MESSAGE_LENGTH] = '\0';
}

#endif	/* STARCHART_TABLE */
