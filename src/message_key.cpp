/*
 * The table of the hidden message, from the message_key.h of the build's
 * key folder (src/key/ for dist/).  It is compiled apart from the program
 * and linked with it.
 */

#include "starchart.h"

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
