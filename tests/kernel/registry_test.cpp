// The service parameters a driver reads under its registry path: found under the "Parameters"
// key of the service they were set for, whatever the case of the names, and nowhere else; and
// gone when the executive shuts down.
#include "kernel_fixture.h"

namespace {

constexpr char16_t kParameters[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Veldra\\Parameters";

NTSTATUS Query(const char16_t* key, const char16_t* name, ULONG* value)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, key);
    return RtlQueryRegistryUlong(&path, name, value);
}

TEST_F(KernelTest, ServiceParametersAreFoundUnderTheirServiceKeyOnly)
{
    ULONG value = 7;
    EXPECT_EQ(Query(kParameters, u"WorkersPerDisk", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 7u);
    ASSERT_EQ(KsSetServiceParameter(u"Veldra", u"WorkersPerDisk", 3), STATUS_SUCCESS);
    ASSERT_EQ(KsSetServiceParameter(u"Veldra", u"WorkersPerDisk", 5), STATUS_SUCCESS);
    struct Case {
        const char16_t* key;
        const char16_t* name;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {kParameters, u"WorkersPerDisk", STATUS_SUCCESS, 5},  // the last value set
        {u"\\REGISTRY\\machine\\system\\currentcontrolset\\services\\VELDRA\\parameters", u"workersperdisk",
         STATUS_SUCCESS, 5},
        {kParameters, u"Other", STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Veldra", u"WorkersPerDisk",
         STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Korrin\\Parameters", u"WorkersPerDisk",
         STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        value = 0;
        EXPECT_EQ(Query(c.key, c.name, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(KsSetServiceParameter(u"", u"WorkersPerDisk", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KsSetServiceParameter(u"Veldra", nullptr, 1), STATUS_INVALID_PARAMETER);

    // A new executive starts without them.
    KsShutdownExecutive();
    KsSettings settings;
    KsDefaultSettings(&settings);
    ASSERT_EQ(KsStartExecutive(&settings), STATUS_SUCCESS);
    EXPECT_EQ(Query(kParameters, u"WorkersPerDisk", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
