// Writes a fleet store for the fleet page's browser test and timing:
//   fleet_page_store DB                                  the scenario and a hostile machine
//   fleet_page_store DB --machines 1000 --packages 900   a large simulated fleet
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fleet/web/PageScenario.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::cerr << "usage: fleet_page_store DB [--machines N --packages P]\n";
        return 2;
    }
    std::string error;
    auto store = cvnfleet::FleetStore::Open(argv[1], error);
    if (store == nullptr) {
        std::cerr << "fleet_page_store: " << error << "\n";
        return 1;
    }
    const bool large = argc == 6;
    const bool ok = large ? pagetest::FillLargeFleet(*store, std::atoi(argv[3]), std::atoi(argv[5]), error)
                          : pagetest::FillPageScenario(*store, error);
    if (!ok) {
        std::cerr << "fleet_page_store: " << error << "\n";
        return 1;
    }
    return 0;
}
