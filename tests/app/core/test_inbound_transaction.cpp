// A session's transactions as the core takes them: the slot each fills, the envelope a
// RCPT or DATA without MAIL goes on with, the spool file written as the text arrives, and
// what is handed over, refused or discarded.
#include "app/core/inbound_transaction.h"
#include "smtpserver/smtp_server.h"
#include "tests/store/spool_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

using namespace app;

namespace {

// Sessions side by side over one ring, and the messages they handed over.
struct Sessions {
    SlotRing ring;
    std::unique_ptr<store::Spool> spool;
    std::vector<CompletedMessage> accepted;
    std::vector<std::string> acceptedIds;
    InboundHandOver handOver;
    std::vector<std::unique_ptr<InboundTransaction>> sessions;

    explicit Sessions(size_t count, const std::string& spoolFolder = "") {
        if (!spoolFolder.empty()) spool = std::make_unique<store::Spool>(spoolFolder);
        handOver.mailFrom = [](const std::string& sender) {
            BoundAccount bound;
            bound.listedSender = sender;
            return bound;
        };
        handOver.accepted = [this](CompletedMessage message, const std::string& spoolId) {
            accepted.push_back(std::move(message));
            acceptedIds.push_back(spoolId);
        };
        for (size_t i = 0; i < count; ++i)
            sessions.push_back(std::make_unique<InboundTransaction>(ring, spool.get(), handOver));
    }
    InboundTransaction& operator[](size_t i) { return *sessions.at(i); }
    std::string Mail(size_t i, const std::string& sender) {
        std::string answer;
        sessions.at(i)->Mail(sender, answer);
        return answer;
    }
    std::string Rcpt(size_t i, const std::string& address) {
        std::string answer;
        sessions.at(i)->Rcpt(address, answer);
        return answer;
    }
};

bool AFileHolds(const std::filesystem::path& folder, const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(InboundTransactionTest, RotationRecipientsAndPieces) {
    Sessions s(1);
    InboundTransaction& c = s[0];
    EXPECT_EQ(s.ring.CurrentSlot(), 0);
    c.Text(true, "early"); // no MAIL yet: nothing is started
    EXPECT_TRUE(s.accepted.empty());
    EXPECT_EQ(s.Rcpt(0, "A"), "503 5.5.1 MAIL first");
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(s.Mail(0, "s" + std::to_string(i)), "");
        EXPECT_EQ(c.Slot(), i);
    }
    EXPECT_EQ(s.ring.Filling(), 1u); // each MAIL freed the slot of the one before
    EXPECT_EQ(s.Mail(0, "eleven"), "");
    EXPECT_EQ(c.Slot(), 1);
    EXPECT_EQ(s.ring.Slot(1).sender, "eleven");
    EXPECT_EQ(s.ring.Slot(1).recipientText, "");
    EXPECT_EQ(s.ring.Slot(1).bound->listedSender, "eleven");
    for (const char* address : {"A", "B", "C"}) EXPECT_EQ(s.Rcpt(0, address), "");
    EXPECT_EQ(s.ring.Slot(1).recipientText, "A,B,C");
    for (const char* piece : {"one ", "two ", "three "}) c.Text(false, piece);
    EXPECT_TRUE(s.accepted.empty());
    c.Text(true, "four\r\n");
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].slot, 1);
    EXPECT_EQ(s.accepted[0].pieces.size(), 4u);
    EXPECT_EQ(s.accepted[0].recipientText, "A,B,C");
    EXPECT_EQ(s.accepted[0].bound->listedSender, "eleven");
    EXPECT_EQ(c.Slot(), 0);
    EXPECT_EQ(s.ring.Filling(), 0u);
    // A second DATA of the same envelope is a message of its own, not appended to the first.
    c.Text(true, "again\r\n");
    ASSERT_EQ(s.accepted.size(), 2u);
    EXPECT_EQ(s.accepted[1].pieces, StringList{"again\r\n"});
    EXPECT_EQ(s.accepted[1].slot, 2);
    // A RCPT after a message adds to its envelope, with the account bound at its MAIL.
    EXPECT_EQ(s.Rcpt(0, "D"), "");
    c.Text(true, "third\r\n");
    ASSERT_EQ(s.accepted.size(), 3u);
    EXPECT_EQ(s.accepted[2].recipientText, "A,B,C,D");
    EXPECT_EQ(s.accepted[2].bound->listedSender, "eleven");
}

TEST(InboundTransactionTest, OverlappingSessionsKeepTheirOwnSlots) {
    Sessions s(2);
    EXPECT_EQ(s.Mail(0, "a@x"), "");
    EXPECT_EQ(s.Mail(1, "b@x"), "");
    EXPECT_EQ(s[0].Slot(), 1);
    EXPECT_EQ(s[1].Slot(), 2);
    s.Rcpt(0, "ra@y");
    s.Rcpt(1, "rb@y");
    s[1].Text(false, "B text\r\n");
    s[0].Text(false, "A text\r\n");
    s[0].Text(true, "A end\r\n");
    s[1].Text(true, "B end\r\n");
    ASSERT_EQ(s.accepted.size(), 2u);
    EXPECT_EQ(s.accepted[0].recipientText, "ra@y");
    EXPECT_EQ(s.accepted[0].pieces, (StringList{"A text\r\n", "A end\r\n"}));
    EXPECT_EQ(s.accepted[1].recipientText, "rb@y");
    EXPECT_EQ(s.accepted[1].pieces, (StringList{"B text\r\n", "B end\r\n"}));
}

TEST(InboundTransactionTest, ASlotBeingFilledIsSkippedAndBusyTenLendASpareSlot) {
    Sessions s(12);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(s.Mail(i, "s"), "");
        EXPECT_EQ(s[i].Slot(), static_cast<int>(i) + 1);
    }
    // All ten are being filled: the eleventh is not refused, it fills a spare slot.
    EXPECT_EQ(s.Mail(10, "eleventh"), "");
    EXPECT_EQ(s[10].Slot(), 11);
    EXPECT_EQ(s.Rcpt(10, "r"), "");
    EXPECT_EQ(s.ring.Slot(11).recipientText, "r");
    EXPECT_EQ(s.ring.Filling(), 11u);
    s[3].Abort(); // slot 4 is free again and the rotation finds it
    EXPECT_EQ(s.Mail(11, "s"), "");
    EXPECT_EQ(s[11].Slot(), 4);
    EXPECT_EQ(s.ring.Slot(4).sender, "s");
    s[10].Text(true, "text\r\n");
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].slot, 11);
    EXPECT_EQ(s.accepted[0].sender, "eleventh");
    EXPECT_EQ(s.accepted[0].recipientText, "r");
    s.sessions.clear(); // sessions that end free what they filled
    EXPECT_EQ(s.ring.Filling(), 0u);
}

TEST(InboundTransactionTest, OnlyTheFillingLimitRefusesMail) {
    Sessions s(SlotRing::kMaxFilling + 1);
    for (size_t i = 0; i < SlotRing::kMaxFilling; ++i) ASSERT_EQ(s.Mail(i, "s"), "");
    EXPECT_EQ(s.Mail(SlotRing::kMaxFilling, "s"),
              "451 4.3.2 Too many messages at once, try again later");
    EXPECT_EQ(s.Rcpt(SlotRing::kMaxFilling, "r"), "503 5.5.1 MAIL first");
    s[0].Abort();
    EXPECT_EQ(s.Mail(SlotRing::kMaxFilling, "s"), "");
}

TEST(InboundTransactionTest, ALocalNameIsResolvedOrRefusedLeavingTheEnvelopeAsItWas) {
    Sessions s(1);
    s.handOver.localName = [](const std::string& name, std::string& answer) {
        if (name == "root") return std::vector<std::string>{"me@home.example", "it@home.example"};
        answer = "550 5.1.1 no such name";
        return std::vector<std::string>{};
    };
    s.Mail(0, "cron@pc");
    EXPECT_EQ(s.Rcpt(0, "root"), "");
    EXPECT_EQ(s.Rcpt(0, "nobody"), "550 5.1.1 no such name");
    EXPECT_EQ(s.Rcpt(0, "x@y.example"), "");
    s[0].Text(true, "text\r\n");
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].recipientText, "me@home.example,it@home.example,x@y.example");
    // A refused name after a message opens no slot for it.
    EXPECT_EQ(s.Rcpt(0, "nobody"), "550 5.1.1 no such name");
    EXPECT_EQ(s[0].Slot(), 0);
}

TEST(InboundTransactionTest, TheTextGoesIntoASpoolFileCommittedBeforeTheHandOver) {
    testsupport::SpoolFolderScene folder;
    Sessions s(2, folder.path.string());
    ASSERT_TRUE(s.spool->Ok());
    s.Mail(0, "me@x.example");
    s.Rcpt(0, "you@y.example");
    s[0].Text(false, "Subject: s\r\n\r\n");
    s[0].Text(true, "body\r\n");
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_TRUE(s.accepted[0].pieces.empty()); // the file holds it, not memory as well
    auto envelope = s.spool->EnvelopeOf(s.acceptedIds[0]);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->recipientText, "you@y.example");
    EXPECT_EQ(envelope->size, 20);

    // A session that ends before its text is whole leaves no message behind.
    s.Mail(1, "me@x.example");
    s.Rcpt(1, "you@y.example");
    s[1].Text(false, "Subject: never finished\r\n");
    EXPECT_TRUE(AFileHolds(folder.path, "never finished"));
    s.sessions.pop_back();
    EXPECT_EQ(s.spool->List().size(), 1u);
    EXPECT_FALSE(AFileHolds(folder.path, "never finished"));

    // The file disappears under the relay (the disk "fills"): refused, never handed over.
    s.Mail(0, "me@x.example");
    s.Rcpt(0, "you@y.example");
    s[0].Text(false, "Subject: lost?\r\n");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path))
        std::filesystem::remove(entry.path());
    EXPECT_THROW(s[0].Text(true, "body\r\n"), smtpserver::ERefuseMessage);
    EXPECT_EQ(s.accepted.size(), 1u);
}

TEST(InboundTransactionTest, MailIsRefusedWhileTheSpoolCannotKeepAMessage) {
    testsupport::TempFolder parent("notafolder");
    std::string file = (parent.path / "plain-file").string();
    std::ofstream(file) << "x";
    Sessions s(1, file);
    ASSERT_FALSE(s.spool->Ok());
    EXPECT_EQ(s.Mail(0, "me@x.example"), "451 4.3.0 Cannot store messages now, try again later");
    EXPECT_EQ(s.Rcpt(0, "you@y.example"), "503 5.5.1 MAIL first");
    EXPECT_EQ(s.ring.Filling(), 0u);
}

} // namespace
