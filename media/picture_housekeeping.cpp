// Picture cache washing, before the picture caches exist.
#include "media/picture_housekeeping.h"

void AutoWashPictureManager(VQ7Database* database, bool all) {
  (void)database;
  (void)all;
}

void VPictureCodecFactory::AutoWash(bool all) { (void)all; }

void VDocumentImageDataManager::AutoWash() {}

void VPictureLibrary::UpdateTimeStamp(VQ7Database* database) { (void)database; }
