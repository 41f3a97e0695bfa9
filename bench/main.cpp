// The one main of every benchmark executable: the program's application
// object (offscreen; widgets for the page benchmarks, images for the rest),
// then Google Benchmark.
#include <benchmark/benchmark.h>

#include "kalivra/ui/application.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kalivra::ui::Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
