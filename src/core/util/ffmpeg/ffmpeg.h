#pragma once
// One frame of a video (or of a picture FFmpeg reads) as JPEG bytes, taken by
// the "ffmpeg" program found on PATH. At most max(1, processors / 2) such
// processes run at a time; the others wait for a permit, without a time-out.
// Frames are kept in the disk cache under the video's path hash, the seek
// text and its modification time, so an unchanged video is framed once.
//
// Thread-safe. Two callers missing the cache for one frame both run FFmpeg.

#include <string>

#include "hubmodel/error.h"

namespace ffmpeg {

// The frame of `path` at `seekTime` ("" for the first frame, else
// "hh:mm:ss"). A cached frame is returned without a permit; a cache read
// error counts as a miss and an empty entry too. FFmpeg reads the path only
// as a local file (no other protocol, whatever the content says). Errors:
// FFmpeg cannot be started ("ffmpeg: cannot start: ..."), exits non-zero
// ("ffmpeg exit status N"), or writes nothing ("ffmpeg wrote no frame",
// never cached). A frame is cached only when the file's modification time
// reads (a missing file is framed, and fails, every time); a cache write
// error is ignored.
hubmodel::Result<std::string> GetScreenShotByTime(const std::string& path, const std::string& seekTime);

// How many FFmpeg processes may run at once.
int PermitCount();

}  // namespace ffmpeg
