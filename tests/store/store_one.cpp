// Runs one turn of the agent's writer in a process of its own, so tests can
// watch a fatal database error end a whole process.
//   store_one DB BUSY_MS incident|command|connection VALUE
// VALUE goes into itext, command or command respectively.
#include <cstdlib>
#include <cstdio>
#include <string>

#include "store/mensajero.h"

int main(int argc, char** argv) {
  using namespace dorvane;
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_one DB BUSY_MS KIND VALUE\n");
    return 2;
  }
  const StoreTarget target{argv[1], std::atoi(argv[2])};
  const std::string kind = argv[3];
  MessageQueues q(1);
  if (kind == "incident") {
    MessageIncident m;
    m.itext = argv[4];
    Send(q, m);
  } else if (kind == "command") {
    MessageCMD m;
    m.command = argv[4];
    Send(q, m);
  } else {
    MessageNet m;
    m.command = argv[4];
    Send(q, m);
  }
  StoreSemaphore sem;
  StoreWriter w{.target = target};
  MensajeroTurn(q, sem, w);
  return 0;
}
