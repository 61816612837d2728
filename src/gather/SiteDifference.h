#pragma once

// A site difference file builds a site's new version folder from the committed one. Its plain content (the
// file is normally in the "##SC001" wrapper; a plain one is read as it is) is a run of records, each
//   "_", name length (0 ends the run), name, time length (1 to 255), time text, data length (4 bytes,
//   little-endian), data;
// a record named "__dif_<name>" (any letter case) carries binary difference commands against the old
// version's file of that name, any other record the whole file. Every file written is digested as it is
// written and stays only when it matches the new version's signed list; the files the difference leaves out
// are then carried over from the old folder when their size is the list's.
//
// The file comes from the parent, so nothing of it is trusted: a record's name must be one plain file name,
// a data length must be below 2^31 (and, in a plain file, within what is left of it), and the data are
// streamed, never held.

#include "core/Text.h"
#include "platform/FileLocation.h"
#include "sitefiles/STDFileList.h"

// A name that ends in NUL loses it; then the text after the first "/" or "\", when there is one. A view into
// the same text.
UStringRef<UTF8> ConditionNameComponent(const UStringRef<UTF8>& name);

// Writes every verified file of the difference into the new folder. A record that fails (its target cannot
// be made, its old file is missing, its commands are ill-formed or run past the old file, its content does
// not match the list) leaves no file; the rest of its data is skipped and the next record applied. A broken
// record head (marker, time length, name, data length) raises FormatError, a bad time text the time
// parser's error, a file that ends inside a head NoMoreData; the records before stay.
void ApplyDiffFile(const FileLocation& diffFile, const FileLocation& oldFolder, const FileLocation& newFolder,
                   const STDFileList& newList);

// ApplyDiffFile, then each listed file absent from the new folder copied from the old one when it has the
// list's size, with the list's time.
void UpdateSiteFromDiff(const FileLocation& diffFile, const FileLocation& oldFolder,
                        const FileLocation& newFolder, const STDFileList& newList);
