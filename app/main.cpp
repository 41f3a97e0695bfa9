// The executable: everything happens in the UI library's entry.
#include "kalivra/ui/app.h"

int main(int argc, char** argv) { return kalivra::ui::app_main(argc, argv); }
