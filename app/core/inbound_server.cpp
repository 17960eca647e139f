#include "app/core/inbound_server.h"

#include <utility>

namespace app {

InboundServer::InboundServer(const Listening& listening, std::shared_ptr<store::Spool> spool,
                             InboundHandOver handOver)
    : spool_(std::move(spool)), handOver_(std::move(handOver)) {
    server_.SrvAddr = listening.address;
    server_.SrvAddr6 = listening.address6;
    server_.SrvPort = listening.port;
    server_.OnUsername = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket* c,
                                const std::string&, std::string&, bool& shouldClose) {
        if (!handOver_.peerAllowed(c->PeerAddr())) shouldClose = true;
    };
    server_.OnMailFrom = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket* c,
                                const std::string& address,
                                std::string& answer) { TransactionOf(c).Mail(address, answer); };
    server_.OnMailTo = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket* c,
                              const std::string& address,
                              std::string& answer) { TransactionOf(c).Rcpt(address, answer); };
    server_.OnSendData = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket* c, bool last,
                                const std::string& piece) { TransactionOf(c).Text(last, piece); };
    server_.OnClientDisconnect = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket* c) {
        transactions_.erase(c); // its destructor frees what the session left unfinished
    };
    server_.OnCommandDelayed = [this](smtpserver::TSmtpServer*, asyncsock::TAsyncSocket*) {
        handOver_.commandDelayed();
    };
}

void InboundServer::Start() {
    ring_.ResetCurrentSlot();
    server_.SetActive(true);
}

std::string InboundServer::ListeningIpv6() const {
    return server_.Active() && server_.Ipv6Problem().empty() ? server_.SrvAddr6 : std::string();
}

InboundTransaction& InboundServer::TransactionOf(asyncsock::TAsyncSocket* client) {
    return transactions_.try_emplace(client, ring_, spool_.get(), handOver_).first->second;
}

} // namespace app
