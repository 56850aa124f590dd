// A small machine in the fake world: a PCI bridge with two storage adapters, each with its storage-port
// interface and miniport, and a disk being installed below the second one, whose miniport accepts both
// questions. Scenarios change it before the installer calls the co-installer.
#pragma once

#include <cctype>
#include <string>

#include "fake_world.h"
#include "ferrimond.h"

struct Machine {
    fakewin::World w;
    DEVINST bridge = 0, other = 0, controller = 0, disk = 0;
    DEVINST installed = 0;  // the device the installer is installing (the disk unless a scenario says)
    const std::string otherPath = R"(\\?\pci#ven_8086&dev_2822#3&11583659&0&fa#{2accfe60-c130-11d2-b082-00a0c91efb8b})";
    const std::string controllerPath =
        R"(\\?\pci#ven_1b4b&dev_9230#3&11583659&0&b0#{2accfe60-c130-11d2-b082-00a0c91efb8b})";

    Machine()
    {
        bridge = w.AddDevice(w.root(), "ACPI\\PNP0A08\\0");
        other = w.AddDevice(bridge, "PCI\\VEN_8086&DEV_2822&SUBSYS_00000000&REV_00\\3&11583659&0&FA");
        controller = w.AddDevice(bridge, "PCI\\VEN_1B4B&DEV_9230&SUBSYS_92301B4B&REV_11\\3&11583659&0&B0");
        disk = w.AddDevice(controller, "SCSI\\DISK&VEN_RUV&PROD_TIERED\\4&2A0B3F&0&000000");
        installed = disk;
        w.AddInterface(GUID_DEVINTERFACE_STORAGEPORT, other, otherPath);
        w.AddInterface(GUID_DEVINTERFACE_STORAGEPORT, controller, controllerPath);
        w.AddMiniport(otherPath);  // refuses everything; must never be asked
        auto& m = w.AddMiniport(controllerPath);
        m.replies[TF_CONTROL_FIRST_QUESTION] = {};
        m.replies[TF_CONTROL_SECOND_QUESTION] = {};
    }

    fakewin::Miniport& miniport() { return w.miniport(controllerPath); }

    DWORD Install(DI_FUNCTION function = DIF_INSTALLDEVICE, bool postProcessing = false)
    {
        SP_DEVINFO_DATA data = w.InstallerData(installed);
        COINSTALLER_CONTEXT_DATA context{};
        context.PostProcessing = postProcessing ? TRUE : FALSE;
        return RuvTF_CoInstall(function, w.installer_set(), &data, &context);
    }

    std::optional<fakewin::Bytes> Filters() const { return w.Property(installed, SPDRP_UPPERFILTERS); }
    void SetFilters(fakewin::Bytes list, DWORD type = REG_MULTI_SZ)
    {
        w.SetProperty(installed, SPDRP_UPPERFILTERS, std::move(list), type);
    }
};

// gtest names for table rows: the row's name with every other character than a letter or digit as '_'.
struct RowName {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        std::string name;
        for (const char* p = info.param.name; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    }
};
