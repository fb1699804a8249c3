/* A module with thread-local storage of its own, for thread_state_test.cpp, which loads it with
 * dlopen as Python loads the extension and the libraries it brings in. A module loaded that way
 * gets its block of thread-local storage in each thread on first use, not when the thread is
 * made, so a thread started after the load lacks it until something reserves it. (C, so that the
 * folder's test-source glob, which takes every .cpp file, leaves it out of the test binary.) */
_Thread_local int tls_probe_value = 1;

int tls_probe_read(void) { return tls_probe_value; }
/* Makes each thread's block of this module larger than the allocator caches per thread. */
_Thread_local char tls_probe_page[4096];
