// Virtual cards in the readers of the PC/SC testbed, and the parts of CardDesk's
// window that show what was read from them; shared by the card tests and the
// card-reading benchmark.
#pragma once

#include "main_frame.h"

#include <gtest/gtest.h>

#include <wx/buffer.h>
#include <wx/string.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A reader of the testbed and the vpcd port of its card.
struct Reader {
    const char *name;
    int port;
};
extern const Reader kTestReader01;
extern const Reader kLongReader00;
extern const Reader kLongReader01;
extern const char kTestReader00[];

// What the vpcd ports of the testbed's shard this test runs in are moved by
// (testbed/shard.sh); added to a Reader's port.
int TestbedPortOffset();

std::string SourceDir();
// The path of a committed card profile.
std::string Profile(const std::string &name);
std::string ReadBytes(const std::string &path);

// The process's open file descriptors (each PC/SC context holds a socket).
size_t OpenDescriptors();

// Whether nobody is logged in on the token of a slot: a fresh session there
// is public.
::testing::AssertionResult NobodyLoggedInOn(CK_SLOT_ID slot);

// Waits (10 s at most) until PC/SC sees a card in `reader`, or none.
bool WaitForCard(const std::string &reader, bool present);

// One virtual card process in a reader, stopped when the object goes.
class VirtualCard
{
public:
    VirtualCard(const Reader &reader, const std::string &profile);
    ~VirtualCard();
    VirtualCard(const VirtualCard &) = delete;
    VirtualCard &operator=(const VirtualCard &) = delete;

    bool Ready() const { return m_ready; }

    // One command of the control channel; the answer line.
    std::string Control(const std::string &command);
    // The command APDUs the card received since the last call.
    std::vector<std::string> Apdus();
    // Plays another profile from a fresh insertion.
    bool Replay(const std::string &profile);
    bool Remove();
    // Takes the card out at the `apdus`th APDU from now, which gets no answer;
    // 0 cancels.
    bool RemoveAfter(int apdus);
    bool Insert();

private:
    std::string m_reader;
    std::string m_dir;
    std::string m_control;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A profile of the testbed with some keys replaced (dotted paths, list
// indices as numbers; the index after a list's last entry appends), written
// into `dir`; empty on failure.
std::string DeriveProfile(const std::string &dir, const std::string &base,
                          const std::string &edits);

// The frame's card state, reached through pointers to its members.
struct FrameState : MyCardDeskFrame {
    static CK_SLOT_ID &CardSlot(MyCardDeskFrame *f) { return f->*(&FrameState::m_cardSlot); }
    static CK_SLOT_ID &AuthSlot(MyCardDeskFrame *f) { return f->*(&FrameState::m_authSlot); }
    static CK_SLOT_ID &SignSlot(MyCardDeskFrame *f) { return f->*(&FrameState::m_signSlot); }
    static bool &AiaNotAvailable(MyCardDeskFrame *f)
    {
        return f->*(&FrameState::m_aiaNotAvailable);
    }
    static wxString &PreferredReader(MyCardDeskFrame *f)
    {
        return f->*(&FrameState::m_preferredReader);
    }
    static wxMemoryBuffer &AuthCert(MyCardDeskFrame *f) { return f->*(&FrameState::m_authCert); }
    static wxMemoryBuffer &SignCert(MyCardDeskFrame *f) { return f->*(&FrameState::m_signCert); }
    static CertificatePage &Page(MyCardDeskFrame *f, int page)
    {
        return page == 0 ? f->*(&FrameState::m_auth) : f->*(&FrameState::m_sign);
    }
    static wxFileConfig *SystemConfig(MyCardDeskFrame *f)
    {
        return f->*(&FrameState::m_systemConfig);
    }
};

std::string Bytes(const wxMemoryBuffer &buffer);

// Whether a list of records or commands holds one, and how often.
bool Contains(const std::vector<std::string> &records, const std::string &record);
size_t Count(const std::vector<std::string> &records, const std::string &record);

// The texts of the value fields of a page of the certificate notebook, and
// whether each is enabled.
std::vector<wxString> Fields(int page);
std::vector<bool> FieldsEnabled(int page);

// A window that shows no card, with the module of the test prefix bound, a
// scratch directory (m_dir) and at most one virtual card (m_card).
class CardWindowTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A card of a committed profile, some keys changed (DeriveProfile),
    // in kTestReader01 and read by the window.
    void InsertCard(const std::string &profile, const std::string &edits = "");

    std::string m_dir;
    std::unique_ptr<VirtualCard> m_card;
};
