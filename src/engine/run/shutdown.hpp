#pragma once
// The engine's shutdown sequence, the same for every run: stop the
// background services one after another, record what the agents were doing,
// flush the run journal and the chat documents, checkpoint the store and
// detach the document host. No step's failure stops the sequence. It blocks
// the calling thread (its waits are bounded), so runs call it on the
// runtime's blocking pool.

namespace tavik::engine {

class EngineRuntime;

void shutdown(EngineRuntime& runtime);

}  // namespace tavik::engine
