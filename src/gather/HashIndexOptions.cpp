/*
 * Gives the otherwise pure interface the destructor that every implementation's destructor calls.
 */
#include "gather/HashIndexOptions.h"

HashIndexOptions::~HashIndexOptions() = default;
