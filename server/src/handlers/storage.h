// The storage root on disk and its owner folders.
//
// All content the server keeps on disk lies under the storage root "../data",
// relative to the working directory. Each user and each team has an owner folder
// named by its id as 24 lower-case hex characters:
//
//   ../data/users/<user id>    the user's avatar (and upload folder)
//   ../data/teams/<team id>    the team's images (and docs and upload folder)
//   ../data/teams/<team id>/docs/<doc id>.md    the Markdown copy of each team doc
//
// Folders are made on demand with every missing level, permission bits 0755.
//
// Everything under the storage root is opened beneath it (base/beneath.h): a
// symbolic link placed anywhere under it is never followed out of it, for reads,
// writes, renames and removals alike.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "models/types.h"

namespace web {
class Ctx;
struct UploadedFile;
}  // namespace web

namespace handlers {

inline constexpr std::string_view kStorageRoot = "../data";

// The storage root, the folder that paths under kStorageRoot are opened beneath.
const base::Beneath& storageRoot();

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

// The folder of a team's Markdown doc copies.
std::string docsFolder(const models::ObjectId& teamId);

// Makes the folder at path under the storage root with all missing levels
// (permission bits 0755). Returns "" on success, also when it exists already, or
// the error text in the form "mkdir <path>: <reason>", naming the level that could
// not be made.
std::string makeFolders(const std::string& path);

// Removes the file (not a folder) at path under the storage root: 0, or the errno
// of the failure (ENOENT when there is none).
int removeStored(const std::string& path);

// Whether the server can write under the storage root: makes and removes a hidden
// file in it or, when the root is missing (it is made at the first write), a hidden
// folder beside it. Returns "" or the error text of the step that failed, for
// example "open ../data/.write-check.XXXXXX: read-only file system".
std::string storageRootProblem();

// Writes bytes as the whole file folder/name beneath root with exactly the
// permission bits mode, so that a reader sees the old file or the new one, never a
// part: the bytes go to a new hidden file in the same folder (".<name>.XXXXXX"),
// which is then renamed over the target; the temporary file is removed when a step
// fails. Returns "" or the error text of the failed step, for example
// "open <path>: <reason>" or "rename <path>: <reason>". The folder must exist.
std::string replaceFile(const base::Beneath& root, const std::string& folder, std::string_view name,
                        std::string_view bytes, mode_t mode);

// --- stored images (user avatars, team images) --------------------------------------
//
// An image of a kind ("avatar", "banner") lies in its owner folder as the kind
// followed by its lower-case extension, for example avatar.png; there is at most one
// per kind once a replacement has finished.

// Puts the uploaded bytes in folder as <kind><ext> in place of the image of that
// kind. A reader of the folder sees the old image or the new one, whole, at every
// moment: the bytes replace <kind><ext> through replaceFile (a hidden temporary,
// which no kind's pattern matches, renamed into place), and only then are the other
// regular "<kind>.*" files removed (entries of other kinds stay). Replacements in
// one folder run one at a time, also across processes that share the storage root
// (an flock of the folder), so two uploads at once leave exactly one image, the
// last one written. Returns "" or replaceFile's error text; after a failure the
// folder is as it was.
std::string replaceImage(const base::Beneath& root, const std::string& folder,
                         std::string_view kind, std::string_view ext,
                         const web::UploadedFile& file);

// The upload step of an image route: makes folder when missing, then replaceImage
// (beneath the storage root).
// A failure is logged under the route's name op, "<op> MkdirAll error: <text>" or
// "<op> SaveFile error: <text>", and answered 500 "Failed to create storage
// directory" or "Failed to save image". Whether the image was stored.
bool storeImage(web::Ctx& ctx, std::string_view op, const std::string& folder,
                std::string_view kind, std::string_view ext, const web::UploadedFile& file);

// Answers the first regular file <kind><ext> of folder (under the storage root) in
// the order of allowedImageExts; false (and nothing answered) when there is none.
bool sendImage(web::Ctx& ctx, const std::string& folder, std::string_view kind);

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
