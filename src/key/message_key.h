/*
 * The hidden message of dist/, one character to a line: the entry of
 * galaxy_name it is copied from and its position in that name, or an
 * underscore.  tools/handouts writes a table like this for each learner.
 */
	{ 1, 0 },		/* A */
	{ 4, 7 },		/* l */
	{ 2, 4 },		/* i */
	{ 3, 5 },		/* e */
	{ 1, 1 },		/* n */
	{ 2, 2 },		/* s */
	{ underscore, 0 },
	{ 4, 1 },		/* r */
	{ 3, 1 },		/* o */
	{ 1, 8 },		/* a */
	{ 4, 9 },		/* m */
	{ underscore, 0 },
	{ 4, 3 },		/* a */
	{ 3, 2 },		/* m */
	{ 1, 4 },		/* o */
	{ 4, 4 },		/* n */
	{ 4, 5 },		/* g */
	{ underscore, 0 },
	{ 4, 6 },		/* u */
	{ 2, 3 },		/* s */
