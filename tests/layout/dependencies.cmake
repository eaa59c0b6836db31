# Which folder of src/ may include which. Every folder has a level; a file
# may include headers of folders on lower levels, and of a folder on its own
# level only where a pair below allows it:
#
#   4  api
#   3  conversion
#   2  exif  tonvera  jpeg  tiff
#   1  platform
#   0  common
set(TAVIN_LAYOUT_LEVELS
    api=4
    conversion=3
    exif=2 tonvera=2 jpeg=2 tiff=2
    platform=1
    common=0)
# Same-level includes, as from>to: the print parameter block is recorded into
# exif's tag store; exif sizes the thumbnail geometry it records with jpeg's
# thumbnail scaler.
set(TAVIN_LAYOUT_SIBLINGS
    tonvera>exif
    exif>jpeg)
