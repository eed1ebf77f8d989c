/* A native thread that sleeps 1 ms at a time and reports the longest time
 * it went without waking, and how often it went more than 10 ms: run in the
 * real-time class beside the soak's session, it tells the stalls that no
 * priority inside this machine prevents (a virtual machine whose host takes
 * its processors away) from those of the session itself.
 *   stall_probe SECONDS */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    const struct timespec step = {0, 1000000};
    const double start = Now();
    double last = start, worst = 0.0;
    long over10 = 0, over50 = 0;
    while (last - start < seconds) {
        nanosleep(&step, NULL);
        const double now = Now();
        const double gap = (now - last) * 1000.0;
        if (gap > worst)
            worst = gap;
        if (gap > 10.0)
            ++over10;
        if (gap > 50.0)
            ++over50;
        last = now;
    }
    printf("worst %.1f ms, %ld gaps over 10 ms, %ld over 50 ms in %.0f s\n", worst, over10, over50, seconds);
    return 0;
}
