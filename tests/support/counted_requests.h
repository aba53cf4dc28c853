// Requests sent to a disk device from kernel mode without waiting, each counting how often it
// was completed and in which place among the batch's completions, for tests that take a disk
// down while requests are still on their way or that look at the order of completions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/ntddk.h"

class CountedBatch;

struct CountedRequest {
    CountedBatch* batch = nullptr;
    PIRP irp = nullptr;
    std::vector<uint8_t> data;
    bool write = false;
    int64_t offset = 0;
    bool sentAfterDelete = false;        // issued once the delete had returned
    int completedAs = -1;                // place of its first completion in the batch
    NTSTATUS returned = STATUS_PENDING;  // what IofCallDriver answered
    std::atomic<int> completions{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
};

// A batch of requests against one device, sent through a file object that keeps the device's
// memory alive after its deletion. The completion routine keeps every packet for the batch,
// which frees them when it goes.
class CountedBatch {
public:
    CountedBatch(PDEVICE_OBJECT device, PFILE_OBJECT file) : device_(device), file_(file) {}
    CountedBatch(const CountedBatch&) = delete;
    CountedBatch& operator=(const CountedBatch&) = delete;

    ~CountedBatch()
    {
        // A request that never came back may still be held by the driver: it is left alone.
        for (auto& r : requests_) {
            if (r->completions == 0)
                continue;
            if (!r->irp)
                continue;
            if (PMDL mdl = r->irp->MdlAddress) {
                MmUnlockPages(mdl);
                IoFreeMdl(mdl);
            }
            IoFreeIrp(r->irp);
        }
    }

    // Builds and sends one read or write of sectors sectors at sector at; false when no packet
    // or MDL could be had. Safe to call from several threads.
    bool Send(bool write, uint32_t at, uint32_t sectors, uint32_t seed, bool afterDelete)
    {
        CountedRequest* r = Send(write ? IRP_MJ_WRITE : IRP_MJ_READ, static_cast<int64_t>(at) * 512,
                                 std::vector<uint8_t>(sectors * 512u, static_cast<uint8_t>(seed)), 0, afterDelete);
        return r != nullptr;
    }

    // Builds and sends a request of the major function: a read or write of data at the byte
    // offset, or without data a flush or the device-control code. Returns its record, or null
    // when no packet or MDL could be had.
    CountedRequest* Send(UCHAR major, int64_t offset, std::vector<uint8_t> data, ULONG code = 0,
                         bool afterDelete = false)
    {
        auto r = std::make_unique<CountedRequest>();
        r->batch = this;
        r->write = major == IRP_MJ_WRITE;
        r->offset = offset;
        r->sentAfterDelete = afterDelete;
        r->data = std::move(data);
        r->irp = IoAllocateIrp(device_->StackSize, FALSE);
        if (!r->irp)
            return nullptr;
        if (!r->data.empty()) {
            PMDL mdl = IoAllocateMdl(r->data.data(), static_cast<ULONG>(r->data.size()), FALSE, FALSE, r->irp);
            if (!mdl) {
                IoFreeIrp(r->irp);
                r->irp = nullptr;
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, r->write ? IoReadAccess : IoWriteAccess);
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
        next->MajorFunction = major;
        next->FileObject = file_;
        if (major == IRP_MJ_DEVICE_CONTROL) {
            next->Parameters.DeviceIoControl.IoControlCode = code;
        } else {
            next->Parameters.Read.Length = static_cast<ULONG>(r->data.size());
            next->Parameters.Read.ByteOffset.QuadPart = offset;
        }
        CountedRequest* raw = r.get();
        IoSetCompletionRoutine(r->irp, Completed, raw, TRUE, TRUE, TRUE);
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(std::move(r));
        }
        raw->returned = IofCallDriver(device_, raw->irp);
        return raw;
    }

    // Waits until every request sent has been completed at least once; false on time-out.
    bool WaitAll(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, limit, [&] {
            for (auto& r : requests_)
                if (r->completions == 0)
                    return false;
            return true;
        });
    }

    const std::vector<std::unique_ptr<CountedRequest>>& Requests() const { return requests_; }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* request = static_cast<CountedRequest*>(context);
        CountedBatch* batch = request->batch;
        request->status = irp->IoStatus.Status;
        // The packet steps back onto the driver's location with this routine armed again, so
        // that a second completion of it comes here too and is counted.
        irp->CurrentLocation--;
        irp->Tail.Overlay.CurrentStackLocation--;
        PIO_STACK_LOCATION again = IoGetCurrentIrpStackLocation(irp);
        again->CompletionRoutine = Completed;
        again->Context = request;
        again->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
        // Notified under the lock: the waiter may free the batch as soon as it sees the count.
        std::lock_guard<std::mutex> guard(batch->lock_);
        if (request->completions++ == 0)
            request->completedAs = batch->completed_++;
        batch->done_.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT device_;
    PFILE_OBJECT file_;
    std::mutex lock_;
    std::condition_variable done_;
    int completed_ = 0;  // guarded by lock_
    std::vector<std::unique_ptr<CountedRequest>> requests_;
};
