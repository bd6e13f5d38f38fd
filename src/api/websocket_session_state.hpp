#pragma once
// Where a WebSocket connection stands and what its writer is doing: both are read and changed on
// the server's loop only.

namespace orva::api_ws {

class ConnectionPhase {
public:
    enum class Stage {
        opening,           // the TLS and WebSocket handshakes
        awaitingLogin,     // open; its first message, the login, not come yet
        judging,           // the first message is being judged
        admitted,          // logged in (or freely admitted): its messages are handled
        closeAwaitsWrite,  // a close is asked for; it goes out once the write under way is done
        closing,           // the close handshake runs
        ended,
    };
    // The reader's turn while open: reading (or sending a file answer), a message being handled
    // on a worker, or the pause between an answer and the next read.
    enum class Turn { reading, handling, pausing };
    // What a close asks for when it comes.
    enum class CloseStep { none, afterWrite, now };

    bool awaitingLogin() const { return stage_ == Stage::awaitingLogin; }
    // A close is asked for or the connection ended: nothing new starts.
    bool closing() const { return stage_ >= Stage::closeAwaitsWrite; }
    bool ended() const { return stage_ == Stage::ended; }
    // Admitted at some time: its end is reported as a disconnect.
    bool wasAdmitted() const { return wasAdmitted_; }

    void opened() { to(Stage::awaitingLogin); }
    void firstFrame() { to(Stage::judging); }
    void admit() {
        wasAdmitted_ = true;
        to(Stage::admitted);
    }
    // A close asked for while a write may be under way: one write at a time.
    CloseStep close(bool writing) {
        if (closing()) return CloseStep::none;
        stage_ = writing ? Stage::closeAwaitsWrite : Stage::closing;
        return writing ? CloseStep::afterWrite : CloseStep::now;
    }
    // The write a close waited for is done: true when the close goes out now.
    bool writeDoneForClose() {
        if (stage_ != Stage::closeAwaitsWrite) return false;
        stage_ = Stage::closing;
        return true;
    }
    // False when it had ended already.
    bool end() {
        if (ended()) return false;
        stage_ = Stage::ended;
        return true;
    }

    Turn turn() const { return turn_; }
    void setTurn(Turn turn) { turn_ = turn; }

    // Counted against the server's limit of clients (admitted, or its login being judged).
    bool counted = false;
    // A token sweep came while a message was being handled: it is judged after the answer.
    bool recheckAfterAnswer = false;

private:
    // Never back from a close or the end.
    void to(Stage next) {
        if (!closing()) stage_ = next;
    }

    Stage stage_ = Stage::opening;
    Turn turn_ = Turn::reading;
    bool wasAdmitted_ = false;
};

class WriterState {
public:
    enum class Write { idle, writing };
    // The message being written, as a piece of what goes on the wire: a whole message, or the
    // first, a middle or the last fragment of a longer one (a streamed text answer).
    enum class Piece { whole, first, middle, last };
    // Where the last message written came from: the queue and a file answer take turns.
    enum class Source { queue, file };
    // A file answer goes out as a binary message per chunk, or as one text message in fragments
    // (open once its first fragment went out, until its last did).
    enum class FileMode { binaryChunks, textStream, textStreamOpen };

    bool writing() const { return write_ == Write::writing; }
    void startWrite() { write_ = Write::writing; }
    void writeDone() { write_ = Write::idle; }

    // The next message to write, which ends what is on the wire or not.
    void pick(bool endsMessage) {
        if (messageOpen_) {
            piece_ = endsMessage ? Piece::last : Piece::middle;
        } else {
            piece_ = endsMessage ? Piece::whole : Piece::first;
        }
    }
    bool endsMessage() const { return piece_ == Piece::whole || piece_ == Piece::last; }
    // Its type is set with the first fragment of a message.
    bool startsMessage() const { return !messageOpen_; }
    void fragmentWritten(bool fin) { messageOpen_ = !fin; }
    // The message being written is done: a streamed answer that ended closes its stream.
    void pieceDone() {
        if (endsMessage() && fileMode_ == FileMode::textStreamOpen) fileMode_ = FileMode::textStream;
    }

    Source lastSource() const { return lastSource_; }
    void setLastSource(Source source) { lastSource_ = source; }

    void startFile(bool asText) { fileMode_ = asText ? FileMode::textStream : FileMode::binaryChunks; }
    bool fileAsText() const { return fileMode_ != FileMode::binaryChunks; }
    bool streamOpen() const { return fileMode_ == FileMode::textStreamOpen; }
    void openStream() { fileMode_ = FileMode::textStreamOpen; }
    void abandonStream() { fileMode_ = FileMode::textStream; }

    // Once all that waits is written, the connection closes.
    bool closeAfterFlush = false;

private:
    Write write_ = Write::idle;
    Piece piece_ = Piece::whole;
    bool messageOpen_ = false;
    Source lastSource_ = Source::file;
    FileMode fileMode_ = FileMode::binaryChunks;
};

}  // namespace orva::api_ws
