#pragma once
# /* spaced */ include <discover/run_state.h>
