// The tiny-model writer is shared with the unit tests of the engine.
#include "../../unit/whisper/model_fixture.cpp"
