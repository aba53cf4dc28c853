// A fresh executive for each test, with helpers to load the drivers and to talk to devices
// from a user-mode application.
//
// Applications connect in this process by default. With VELDRA_TEST_TRANSPORT=remote they
// connect through a server on a Unix socket instead, in programs built with the remote
// transport (VELDRA_TEST_REMOTE); the drivers still run in this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/testing.h"
#include "kernel/user_client.h"
#if defined(VELDRA_TEST_REMOTE)
#include "veldra_remote/client.h"
#include "veldra_remote/remote_server.h"
#endif

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KsSettings settings;
        KsDefaultSettings(&settings);
        settings.checkIrql = true;
        ConfigureExecutive(&settings);
        ASSERT_EQ(KsStartExecutive(&settings), STATUS_SUCCESS);
        StartTransport();
    }

    void TearDown() override
    {
        for (auto& client : clients_)
            UcDisconnect(client);
        clients_.clear();
#if defined(VELDRA_TEST_REMOTE)
        VrStopServer(server_);
        server_ = nullptr;
#endif
        KsShutdownExecutive();
        for (auto& dir : tempDirs_)
            std::filesystem::remove_all(dir);
    }

    // Lets a fixture change the settings before the executive starts.
    virtual void ConfigureExecutive(KsSettings*) {}

    // Appended piece by piece: gcc 12 at -O1 takes the chain of + for a write past the first
    // string (a false -Warray-bounds).
    static std::string ModulePath(const char* name)
    {
        std::string path = VELDRA_MODULE_DIR;
        path.append("/").append(name).append(".so");
        return path;
    }

    void LoadKorrin() { ASSERT_EQ(KsLoadDriver(ModulePath("korrin").c_str(), u"Korrin", nullptr), STATUS_SUCCESS); }

    static bool RemoteTransportRequested()
    {
        const char* transport = std::getenv("VELDRA_TEST_TRANSPORT");
        return transport && std::string(transport) == "remote";
    }
    bool Remote() const { return remote_; }
    const std::string& SocketPath() const { return socketPath_; }

    // A user-mode application of its own; disconnected at tear-down. Over the remote
    // transport the server gives it this process's identity, so only that one can be asked for.
    UserClient Connect(const char* name = "app", const KsIdentity* identity = nullptr)
    {
        UserClient client{};
#if defined(VELDRA_TEST_REMOTE)
        if (remote_) {
            if (identity && (identity->uid != geteuid() || identity->gid != getegid()))
                ADD_FAILURE() << "a remote application has the identity of its process";
            EXPECT_EQ(UcConnectRemoteNamed(socketPath_.c_str(), name, &client), STATUS_SUCCESS);
            if (!client.ops)
                return client;
            std::lock_guard<std::mutex> guard(clientsLock_);
            clients_.push_back(client);
            return client;
        }
#endif
        EXPECT_EQ(UcConnectLocal(name, identity, &client), STATUS_SUCCESS);
        std::lock_guard<std::mutex> guard(clientsLock_);
        clients_.push_back(client);
        return client;
    }

    // Ends one application before tear-down.
    void Disconnect(const UserClient& client)
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (it->context == client.context) {
                UcDisconnect(*it);
                clients_.erase(it);
                return;
            }
    }

    std::string TempDir()
    {
        char pattern[] = "/tmp/veldra-test-XXXXXX";
        const char* dir = mkdtemp(pattern);
        EXPECT_NE(dir, nullptr);
        tempDirs_.push_back(dir);
        return dir;
    }

    // Trace lines since the last call.
    static std::vector<std::string> Traces() { return KsTakeTraceLines(); }

private:
    void StartTransport()
    {
        if (!RemoteTransportRequested())
            return;
#if defined(VELDRA_TEST_REMOTE)
        remote_ = true;
        socketPath_ = TempDir() + "/run/veldra.sock";
        // Every application of a test runs as this one user, and some tests hold more than the
        // default share of one user at once.
        VrServerOptions options{};
        options.maxConnections = 512;
        options.maxConnectionsPerUid = 512;
        ASSERT_EQ(VrStartServer(socketPath_.c_str(), &options, &server_), STATUS_SUCCESS);
#else
        FAIL() << "VELDRA_TEST_TRANSPORT=remote, but this program was built without the remote transport";
#endif
    }

    bool remote_ = false;
    std::string socketPath_;
#if defined(VELDRA_TEST_REMOTE)
    VrServer* server_ = nullptr;
#endif
    std::mutex clientsLock_;
    std::vector<UserClient> clients_;
    std::vector<std::string> tempDirs_;
};
