/*
 * Pairs a numeric code with message text, either as a fixed named constant or formatted on the
 * spot. The helper templates all go through Of, which fills in the message and leaves the code as
 * given. Either form can be turned into a hubmodel::Error, which keeps the whole pair.
 */
#pragma once
// Business errors: a code and a message that reach the client unchanged in
// the response envelope. The catalogue below is shared by every feature; an
// entry is identified by code and message together (codes repeat).

#include "hubfmt/printf.h"

#include <string>

namespace hubmodel::bizerror {

struct BizError {
  int Code = 0;
  std::string Message;

  // The error text is the message alone.
  const std::string& Text() const { return Message; }
  // Compares Code and then Message, so rewording a message also changes which errors are equal.
  friend bool operator==(const BizError&, const BizError&) = default;
};

// The first argument after the code is a format string, so variable text belongs in `args`, where
// a percent sign in it is not read as a directive.
template <class... A>
BizError Of(int code, std::string_view format, const A&... args) {
  return BizError{code, hubfmt::Sprintf(format, args...)};
}
template <class... A>
BizError BadRequest(std::string_view format, const A&... args) {
  return Of(400, format, args...);
}
// NotFound("album %d", 7) gives code 404 with "album 7", which is not equal to ErrNotFound because
// the messages differ.
template <class... A>
BizError NotFound(std::string_view format, const A&... args) {
  return Of(404, format, args...);
}
// Code 504 has no entry in the catalogue, so callers recognise a time-out by its code.
template <class... A>
BizError Timeout(std::string_view format, const A&... args) {
  return Of(504, format, args...);
}

// Without extern, a const at namespace scope would be local to each source file; this way all
// users share the one object defined in bizerror.cpp.
extern const BizError ErrSomethingWrong;
extern const BizError ErrEditFormatNotSupported;
extern const BizError ErrAlbumNameExists;
extern const BizError ErrNoPermission;
extern const BizError ErrNotExistOrNoPermission;
extern const BizError ErrIndexRebuilding;
extern const BizError ErrFolderAlreadyAdded;
extern const BizError ErrBackupPathUnavailable;
extern const BizError ErrNameExists;
extern const BizError ErrInvalidName;
extern const BizError ErrSameDirectory;
extern const BizError ErrFolderNotExist;
extern const BizError ErrFolderCannotRemove;
extern const BizError ErrFolderScanning;
extern const BizError ErrIllegalParameters;
extern const BizError ErrPhotoNotExist;
extern const BizError ErrInsufficientStorage;
extern const BizError ErrFaceAlreadyBound;
extern const BizError ErrPersonNotExist;
extern const BizError ErrNoFace;
extern const BizError ErrFormatNotSupported;
extern const BizError ErrBackupPathNotSet;
extern const BizError ErrNasUserNotExist;
extern const BizError ErrPlaceUnavailable;
extern const BizError ErrSimilarFileNotEnough;
extern const BizError ErrTooManyPhotos;
extern const BizError ErrAlbumNotExist;
extern const BizError ErrShareLinkExpire;
extern const BizError ErrShareLinkForbid;
extern const BizError ErrShareLinkNotExist;
extern const BizError ErrPhotoNotRecognized;
extern const BizError ErrTranscodingFailure;
extern const BizError ErrSystemBusy;
extern const BizError ErrBadRequest;
extern const BizError ErrForbidden;
extern const BizError ErrNotFound;
extern const BizError ErrNotSupportedYet;

}  // namespace hubmodel::bizerror
