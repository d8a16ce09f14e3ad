// The storage root on disk and its owner folders.
//
// All content the server keeps on disk lies under the storage root "../data",
// relative to the working directory. Each user and each team has an owner folder
// named by its id as 24 lower-case hex characters:
//
//   ../data/users/<user id>    the user's avatar (and upload folder)
//   ../data/teams/<team id>    the team's images (and docs and upload folder)
//
// Folders are made on demand with every missing level, permission bits 0755.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "models/types.h"

namespace handlers {

inline constexpr std::string_view kStorageRoot = "../data";

// The image extensions accepted for avatars and team images, in lower case, in
// the order the serving handlers look for a stored image.
inline constexpr std::array<std::string_view, 5> allowedImageExts = {".jpg", ".jpeg", ".png",
                                                                     ".gif", ".webp"};

bool isAllowedImageExt(std::string_view ext);

// The extension of a client's file name in lower case: the text from the last "."
// of its last path element (after the last "/") to its end; "" when that element
// has no ".".
std::string lowerExtension(std::string_view filename);

std::string userFolder(const models::ObjectId& id);
std::string teamFolder(const models::ObjectId& id);

// Makes the folder at path with all missing levels (permission bits 0755). Returns
// "" on success, also when it exists already, or the error text in the form
// "mkdir <path>: <reason>", naming the level that could not be made.
std::string makeFolders(const std::string& path);

// --- stored files of the file areas -------------------------------------------------
// Uploads lie flat in the upload folder "files" of an owner folder. A record names
// its stored bytes by storage_url: the path relative to the storage root, with "/"
// separators (for example teams/<team id>/files/report (2).pdf).

// The upload folder of an owner folder.
std::string uploadFolder(const std::string& ownerFolder);

// The path of the stored bytes that a storage_url names, or nullopt when the text
// could name something outside the storage root: empty, absolute, holding an empty,
// "." or ".." element, or a NUL byte.
std::optional<std::string> storedPath(std::string_view storageUrl);

}  // namespace handlers
