// The set of kernels that the environment asks a run for (PAGECRYPT_KERNELS),
// as the run tells it.
#pragma once

// Says on standard error, once the run's console is known to go into neither
// of its files, a PAGECRYPT_KERNELS that names no set of kernels that this
// processor runs: the value, the sets it runs, and the widest of them, which
// the run then uses. Says nothing for a value that names one, or for none.
void saykernelchoice();
