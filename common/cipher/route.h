// The route of a plan: the rounds that do not mix as three passes of row
// permutes (route.cpp).
#pragma once

#include "cipher/fastshuffle.h"

// Builds plan->route from the gather tables of a plan (fwdrows), where its set
// of kernels has row permutes and the page has routerows rows or more; else
// clears plan->route.on. makeplan calls it. The bytes of the tables beyond the
// length of each row are not written: the permutes never store what they give
// (makeplan clears the whole plan first).
void makeroute(cipherplan* plan);
