// The picture caches the timer process washes now and then, and the stamp of a remote client's
// picture library. There are no picture caches yet: each wash and refresh does nothing.
#pragma once

class VQ7Database;

// Washes the picture manager of database (true: everything that was not used for a while).
void AutoWashPictureManager(VQ7Database* database, bool all);

class VPictureCodecFactory {
 public:
  static void AutoWash(bool all);
};

class VDocumentImageDataManager {
 public:
  static void AutoWash();
};

class VPictureLibrary {
 public:
  // Refreshes the stamp of database's picture library when it has one.
  static void UpdateTimeStamp(VQ7Database* database);
};
