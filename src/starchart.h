/*
 * What the program and the table of its hidden message share.  The table
 * is an object of its own (message_key.cpp), so that the program for
 * another message is the same object linked with another table.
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
