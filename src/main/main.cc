// z5fs: a mirrored filesystem.  One directory tree is kept in two image files; every change
// is made on both and every query answered by the first, falling back to the second.
//
// The layers, bottom-up (each includes only headers from those beneath it):
//   inode/   inode table and the image file layout
//   block/   block area, groups and the block store
//   file/    content chains of address blocks
//   dir/     directory content
//   resolv/  path to inode number
//   ops/     each FUSE operation on one replica
//   main/    start-up, replica pair, comparison and repair (mirror), dispatch (this front end)
#include <cstdio>
#include <cstdlib>

#include "main/dispatch.h"
#include "main/mirror.h"
#include "main/replica.h"

int main(int argc, char* argv[]) {
  if (argc <= 2) {
    fprintf(stderr, "Usage : %s <configfile> <mountpoint> [FUSE options...]\n", argv[0]);
    return 1;
  }
  if (!replicas_init(argv[1], replicas())) return 1;
  fuse_operations ops = dispatch_operations();
  // FUSE sees the configuration path in the place of the program name.
  int rc = fuse_main_real_compat25(argc - 1, argv + 1, &ops, sizeof(ops));
  // Counters for tests and benchmarks, written at unmount when asked for.
  if (const char* stats = getenv("Z5FS_STATS")) {
    if (FILE* out = fopen(stats, "w")) {
      fprintf(out, "copies %lu\nfsyncs %lu\n", copies_made(), fsyncs_done());
      fclose(out);
    }
  }
  return rc == 0 ? 0 : 1;
}
