/* A program that needs nothing from the tree it runs in (statically linked),
 * so that a chroot can hold it alone: sleeps for the seconds given, or 30. */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	unsigned int left = argc > 1 ? (unsigned int)atoi(argv[1]) : 30;

	while (left > 0)
		left = sleep(left);
	return 0;
}
