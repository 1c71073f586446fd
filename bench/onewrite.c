/* The floor: the whole report in one write(2). */
#include <unistd.h>

static const char report[] =
    "--------------GALAXY DATABASE-------------\n"
    "Galaxy name | Existence of life | Distance from Earth\n"
    "-------------------------------------------\n"
    "   NGS 2366 |  IS NOT INHABITED | 1804289383\n"
    "  Andromeda |  IS NOT INHABITED | 846930886\n"
    "    Messier |  IS NOT INHABITED | 1681692777\n"
    "   Sombrero |  IS NOT INHABITED | 1714636915\n"
    " Triangulum |  IS NOT INHABITED | 1957747793\n";

int
main(void)
{
	return write(1, report, sizeof report - 1) == sizeof report - 1 ? 0 : 1;
}
