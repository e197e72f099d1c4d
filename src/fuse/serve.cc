// The serving loop: reads each request into its buffer, has libfuse run its handler and send
// the answer, then takes in what image 2's worker gave back.
#include "fuse/serve.h"

#include <cerrno>
#include <cstdlib>

#include "mirror/serving.h"

bool server_buffer_lasts(const fuse_server& s, const void*, size_t) {
  // Image 2's worker may run the change after the next request was read into the buffer.
  return !s.dispatch.answer_early;
}

int server_run(fuse_server& s, fuse* f) {
  fuse_session* se = fuse_get_session(f);
  // In the daemon itself (its own process id is the one a second z5fs sees), and before image
  // 2 goes on its worker: the offer reads each image's status, which no request may wait for.
  serving_offer();
  dispatch_answer_early(s.dispatch, true);
  notify_serving(s.notices, f);
  int res = 0;
  while (!fuse_session_exited(se)) {
    res = fuse_session_receive_buf(se, &s.buffer);
    if (res == -EINTR) continue;
    if (res <= 0) break;
    s.received = size_t(res);
    notify_request(s.notices, s.buffer.mem, s.received);
    fuse_session_process_buf(se, &s.buffer);  // the handler runs, its answer goes to the kernel
    dispatch_finish(s.dispatch);  // what image 2's steps gave back so far
    notify_send(s.notices);       // and what taking it in made stale, before the next request
  }
  dispatch_answer_early(s.dispatch, false);
  notify_serving(s.notices, nullptr);
  s.received = 0;
  free(s.buffer.mem);  // allocated by libfuse at the first read
  s.buffer = fuse_buf{};
  fuse_session_reset(se);
  return res < 0 ? -1 : 0;
}
