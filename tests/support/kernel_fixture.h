// A fresh executive for each test, with helpers to load the drivers and to talk to devices
// from a user-mode application.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KsSettings settings;
        KsDefaultSettings(&settings);
        settings.checkIrql = true;
        ConfigureExecutive(&settings);
        ASSERT_EQ(KsStartExecutive(&settings), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        for (auto& client : clients_)
            UcDisconnect(client);
        clients_.clear();
        KsShutdownExecutive();
        for (auto& dir : tempDirs_)
            std::filesystem::remove_all(dir);
    }

    // Lets a fixture change the settings before the executive starts.
    virtual void ConfigureExecutive(KsSettings*) {}

    static std::string ModulePath(const char* name) { return std::string(VELDRA_MODULE_DIR) + "/" + name + ".so"; }

    void LoadKorrin()
    {
        ASSERT_EQ(KsLoadDriver(ModulePath("korrin").c_str(), u"Korrin", nullptr), STATUS_SUCCESS);
    }

    // A user-mode application of its own; disconnected at tear-down.
    UserClient Connect(const char* name = "app", const KsIdentity* identity = nullptr)
    {
        UserClient client{};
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
    std::mutex clientsLock_;
    std::vector<UserClient> clients_;
    std::vector<std::string> tempDirs_;
};
