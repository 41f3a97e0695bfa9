#pragma once
// De-identification: everything other modules use.

#include "kalivra/anon/card_registration.h"
#include "kalivra/anon/forms.h"
#include "kalivra/anon/latin.h"
#include "kalivra/anon/patterns.h"
#include "kalivra/anon/state.h"
