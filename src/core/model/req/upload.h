#pragma once
// The upload notices: the files a client sent through the platform's upload
// route, and where they should go (JSON keys in the comments). Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// One uploaded file.
struct File {
  std::string FileName;        // "file_name": its current name in the upload folder
  std::string OriginalName;    // "original_name": the name it should get
  std::string FileCreateTime;  // "file_create_time": "2024:01:02 03:04:05", UTC
  bool IsCollect = false;      // "is_collect"

  bool operator==(const File&) const = default;
};

// The notice of files in an upload folder, to be placed by date and device.
struct UploadNotice {
  std::vector<File> Files;                    // "files"
  int64_t AlbumId = 0;                        // "album_id"
  std::string AlbumName;                      // "album_name"
  std::string DeviceId;                       // "device_id"
  std::string DeviceName;                     // "device_name"
  std::string UploadDir;                      // "upload_dir"
  int64_t FolderManageMode = 0;               // "folder_manage_mode"
  std::string DeviceDir;                      // "device_dir"
  std::vector<std::string> DeviceAlbumNames;  // "device_album_names"
  int64_t RenameStrategy = 0;                 // "rename_strategy"

  bool operator==(const UploadNotice&) const = default;
};

// Files uploaded into a chosen folder under temporary names.
struct Upload2FolderReq {
  std::vector<File> FileList;  // "file_list"
  std::string FolderPath;      // "folder_path"
  int64_t AlbumId = 0;         // "album_id"
  std::string AlbumName;       // "album_name"

  bool operator==(const Upload2FolderReq&) const = default;
};

// The same from a mobile device, with its rename strategy and album names.
struct DeviceUpload2FolderReq {
  std::vector<File> FileList;                 // "file_list"
  std::string FolderPath;                     // "folder_path"
  std::vector<std::string> DeviceAlbumNames;  // "device_album_names"
  int64_t RenameStrategy = 0;                 // "rename_strategy"

  bool operator==(const DeviceUpload2FolderReq&) const = default;
};

}  // namespace req
